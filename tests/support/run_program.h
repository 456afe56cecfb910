// Running a built program from a test: standard output and error go to files (no pipe to fill
// up while the test waits), the exit status or the signal that ended it come back with them.
// Header-only, so every test folder can use it whatever library it links.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kirva::test {

struct ProgramResult {
    int status = -1;  // exit status, or -1 when the program did not exit by itself
    int signal = 0;   // the signal that ended it, or 0
    std::string out;
    std::string err;

    // The shell's view: the exit status, or 128 + the signal.
    int shell_status() const { return signal != 0 ? 128 + signal : status; }
};

inline std::string read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts argv[0] with arguments argv[1...] and standard output and error to the two files;
// -1 when it cannot be started.
inline pid_t spawn_program(const std::vector<std::string>& args, const std::string& out_path,
                           const std::string& err_path) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a program started by spawn_program and reads what it wrote.
inline ProgramResult wait_program(pid_t pid, const std::string& out_path,
                                  const std::string& err_path) {
    ProgramResult r;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = read_file_text(out_path);
    r.err = read_file_text(err_path);
    return r;
}

inline ProgramResult run_program(const std::vector<std::string>& args, const std::string& out_path,
                                 const std::string& err_path) {
    return wait_program(spawn_program(args, out_path, err_path), out_path, err_path);
}

}  // namespace kirva::test
