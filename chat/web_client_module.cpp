/*
 * Finds the web client's module beside the running program, loads it with dlopen, and makes the
 * client through the one function the module exports. Each failure is raised as
 * std::runtime_error: the module cannot be loaded, it lacks that function, or it returns no
 * client.
 */
#include "chat/web_client_module.h"

#include <filesystem>
#include <stdexcept>

#include <dlfcn.h>

namespace tavrin {
namespace {

// What the module exports (chat/web_client_entry.cpp).
using NewWebClient = ChatClient* (*)(const char* origin, LoginPrompt* prompt, const char* state_path);

}  // namespace

std::string web_client_module_path()
{
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // When /proc/self/exe cannot be read, the bare file name leaves the search to dlopen's own
    // rules.
    if (error)
        return "tavrin-web.so";
    // For example, /opt/x/bin/tavrin gives /opt/x/bin/../lib/tavrin/tavrin-web.so, which
    // normalizes to /opt/x/lib/tavrin/tavrin-web.so.
    return (program.parent_path() / ".." / "lib" / "tavrin" / "tavrin-web.so").lexically_normal().string();
}

std::unique_ptr<ChatClient> load_web_client(const std::string& origin, LoginPrompt& prompt,
                                            const std::string& state_path)
{
    const std::string path = web_client_module_path();
    // Never closed: the client and the code its threads run live as long as
    // the process.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (why ? why : "unknown reason"));
    }
    auto make = reinterpret_cast<NewWebClient>(::dlsym(module, "tavrin_new_web_client"));
    if (!make)
        throw std::runtime_error(path + " is not the web client's module");
    std::unique_ptr<ChatClient> client(make(origin.c_str(), &prompt, state_path.c_str()));
    // The module's function catches everything and returns null instead, so null is the only sign
    // of its failure.
    if (!client)
        throw std::runtime_error("the web client could not be made");
    return client;
}

}  // namespace tavrin
