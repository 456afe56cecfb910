// Cases that need an ordinary user's limits (a folder that cannot be listed or written) run
// as the user nobody when the suite runs as root, as CI does.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace kirva::test {

inline bool running_as_root() { return geteuid() == 0; }

// Gives a fixture tree to nobody, so that an unprivileged child can work in it; nothing
// to do when the suite is not root.
inline void give_to_nobody(const std::filesystem::path& root) {
    if (!running_as_root()) return;
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) return;
    std::error_code ignored;
    if (lchown(root.c_str(), user->pw_uid, user->pw_gid) != 0) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ignored))
        if (lchown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) return;
}

// Runs child in a forked process and returns the text it returned, or "(child failed)" when
// the process did not end normally.
inline std::string run_in_child(const std::function<std::string()>& child) {
    int fds[2];
    if (pipe(fds) != 0) return "(pipe failed)";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string text = child();
        const char* p = text.data();
        for (size_t left = text.size(); left > 0;) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
    return text;
}

// Runs body in a forked child that has dropped root for nobody (in this process's own
// identity when it is not root) and returns the text body returned.  A child that could
// not drop its privileges or died returns a text that says so.
inline std::string run_unprivileged(const std::function<std::string()>& body) {
    if (!running_as_root()) return body();
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) return "(no user nobody)";
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    return run_in_child([&]() -> std::string {
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() != 0)
            return body();
        return "(could not become nobody)";
    });
}

// The command prefix that runs a program as nobody when the suite is root.
inline std::vector<std::string> unprivileged_prefix() {
    if (!running_as_root()) return {};
    return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

}  // namespace kirva::test
