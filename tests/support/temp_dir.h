// A temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Makes a unique directory from a /tmp template with mkdtemp and deletes it with all its contents
// in the destructor. file() joins a name onto that path, and the helpers below read or replace a
// whole file in binary mode.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/ostrelle-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    // The temporary stream flushes and closes at the end of this statement.
    std::ofstream(path, std::ios::binary) << text;
}
