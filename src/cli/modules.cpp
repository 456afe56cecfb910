#include "modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "capture_source.h"

namespace kirva_cli {

namespace {

// The folder the modules are installed in, relative to the program's own folder: the same
// relation as the program to its library, so a build tree and any install prefix both work.
std::string module_folder() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    return dir + "../" KIRVA_LIBDIR "/kirva/";
}

// Loads `file` from the module folder once and returns its entry point's result.
template <typename Module>
const Module* load(const char* file, const char* entry, std::string* error) {
    const std::string path = module_folder() + file;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        *error = "cannot load " + path + (why != nullptr ? std::string(" (") + why + ")" : "");
        return nullptr;
    }
    using Entry = const Module* (*)();
    auto get = reinterpret_cast<Entry>(::dlsym(handle, entry));
    if (get == nullptr) {
        *error = path + " is not a module of this kirva";
        return nullptr;
    }
    return get();
}

template <typename Module>
struct Loaded {
    std::once_flag once;
    const Module* module = nullptr;
    std::string error;

    const Module* get(const char* file, const char* entry, std::string* out_error) {
        std::call_once(once, [&] { module = load<Module>(file, entry, &error); });
        if (module == nullptr) *out_error = error;
        return module;
    }
};

}  // namespace

const PlotModule* plot_module(std::string* error) {
    static Loaded<PlotModule> loaded;
    return loaded.get("kirva-plot.so", KIRVA_PLOT_MODULE_ENTRY, error);
}

std::unique_ptr<CaptureSource> open_alsa_source(const std::string& device, unsigned rate,
                                                int channels, std::string* error) {
    static Loaded<AlsaModule> loaded;
    const AlsaModule* module = loaded.get("kirva-alsa.so", KIRVA_ALSA_MODULE_ENTRY, error);
    return module != nullptr ? module->open(device, rate, channels, error) : nullptr;
}

}  // namespace kirva_cli
