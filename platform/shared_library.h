// A shared library loaded at run time and its exports looked up by name (dlopen, dlsym).
#pragma once

#include <string>

namespace platform {

class SharedLibrary {
  public:
    SharedLibrary() = default;
    // Unloads a library still loaded.
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // A name without "/" is looked up in the ordinary search order (the program's run path,
    // LD_LIBRARY_PATH, the system's folders); a path is taken as it is. Binds every symbol at once.
    bool open(const std::string& name);
    // The address of the export, or null.
    void* symbol(const char* name) const;
    void close();
    bool is_open() const { return handle_ != nullptr; }
    // The loader's text for the last failure.
    const std::string& error_text() const { return error_; }

  private:
    void* handle_ = nullptr;
    std::string error_;
};

} // namespace platform
