// The .deb packages as a user's machine gets them: built with cpack from this build folder,
// unpacked into a scratch root, and checked with the tools Debian checks packages with.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// status holds the command's exit code, or -1 when popen failed or the command did not exit
// normally.
struct Output {
    int status;
    std::string text;  // standard output and error together
};

// Runs the command through the shell with standard error joined to standard output. It reads until
// end of file, then pclose waits for the command and yields its status.
Output run(const std::string &command) {
    Output out{-1, {}};
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    int rc = pclose(p);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Wraps the path in single quotes so that a path with spaces reaches the shell as one word.
std::string quote(const fs::path &p) {
    return "'" + p.string() + "'";
}

// command -v exits 0 only when the shell finds the tool.
bool have_tool(const char *name) {
    return run(std::string("command -v ") + name + " >/dev/null").status == 0;
}

// Returns the file's whole contents as one string.
std::string read_file(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Desktop files and icons come with the Qt shell; expected only when its sources are here.
bool source_has(const char *relative) {
    return fs::exists(fs::path(OSTRELLE_SOURCE_DIR) / relative);
}

// Paths of the shared libraries a program names itself (its NEEDED entries), as resolved here.
std::vector<std::string> needed_library_paths(const fs::path &binary) {
    std::set<std::string> sonames;
    std::istringstream dyn(run("readelf -d " + quote(binary)).text);
    const std::regex needed("\\(NEEDED\\).*\\[(.+)\\]");
    for (std::string line; std::getline(dyn, line);) {
        std::smatch m;
        if (std::regex_search(line, m, needed)) sonames.insert(m[1]);
    }
    std::vector<std::string> paths;
    std::istringstream ldd(run("ldd " + quote(binary)).text);
    const std::regex resolved("^\\s*(\\S+) => (/\\S+) ");
    for (std::string line; std::getline(ldd, line);) {
        std::smatch m;
        if (std::regex_search(line, m, resolved) && sonames.count(m[1])) paths.push_back(m[2]);
    }
    return paths;
}

// The Debian packages that ship these library files, by path (missing when none does). One
// dpkg query for all: each one reads the whole database. Merged /usr means a file may be
// registered under /lib or /usr/lib.
std::map<std::string, std::string> owning_packages(const std::set<std::string> &paths) {
    std::map<std::string, std::string> as_registered;  // registered path -> asked path
    std::string cmd = "dpkg -S";
    for (const std::string &p : paths) {
        // Asks for both spellings of each path. For example, /usr/lib/x/libc.so.6 is also asked as
        // /lib/x/libc.so.6, and /lib/... is also asked as /usr/lib/..., and both map back to the
        // path originally asked.
        const std::string other = p.rfind("/usr/", 0) == 0 ? p.substr(4) : "/usr" + p;
        for (const std::string &c : {p, other}) {
            as_registered[c] = p;
            cmd += " " + quote(c);
        }
    }
    std::map<std::string, std::string> owners;
    std::istringstream lines(run(cmd).text);
    for (std::string line; std::getline(lines, line);) {
        // dpkg -S answers with "package[:arch]: /path". The first ": /" separates the package from
        // the path. Lines that do not have this form, or that name a path not asked for, are
        // skipped.
        const size_t sep = line.find(": /");
        if (sep == std::string::npos) continue;
        auto it = as_registered.find(line.substr(sep + 2));
        if (it == as_registered.end()) continue;
        std::string package = line.substr(0, sep);
        // Any architecture suffix after the first colon in the package name is cut off.
        owners[it->second] = package.substr(0, package.find(':'));  // drop ":amd64"
    }
    return owners;
}

// The raster icon sizes that must be shipped as PNG files whenever the scalable icon's source
// exists.
const char *const ICON_SIZES[] = {"16x16", "22x22", "24x24",   "32x32",
                                  "48x48", "64x64", "128x128", "256x256"};

struct Package {
    fs::path deb;
    fs::path root;  // unpacked with dpkg-deb -x
};

// Builds both packages once, into a scratch folder, and unpacks each.
class PackageTest : public ::testing::Test {
  protected:
    // Failures are recorded in setup_error_ instead of being asserted. Each test's SetUp then
    // fails with that message. mkdtemp fills in the XXXXXX in place, so pattern ends up naming the
    // real folder.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/ostrelle-package-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            setup_error_ = "no scratch folder";
            return;
        }
        scratch_ = pattern;
        const fs::path build = OSTRELLE_BUILD_DIR;
        Output cpack = run(std::string(OSTRELLE_CPACK) + " -G DEB --config " +
                           quote(build / "CPackConfig.cmake") + " -B " + quote(scratch_));
        if (cpack.status != 0) {
            setup_error_ = "cpack failed:\n" + cpack.text;
            return;
        }
        for (const auto &e : fs::directory_iterator(scratch_)) {
            if (e.path().extension() != ".deb") continue;
            std::string name = e.path().filename().string();
            // Package files are named "name_version_arch.deb", so the package name is everything
            // before the first underscore.
            std::string package = name.substr(0, name.find('_'));
            fs::path root = scratch_ / ("root-" + package);
            Output x = run("dpkg-deb -x " + quote(e.path()) + " " + quote(root));
            if (x.status != 0) {
                setup_error_ = "dpkg-deb -x " + name + " failed:\n" + x.text;
                return;
            }
            packages_[package] = {e.path(), root};
        }
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        // Setting KEEP_PACKAGE_TEST leaves the scratch folder for inspection. The error_code
        // overload keeps a failed removal from throwing.
        if (!scratch_.empty() && getenv("KEEP_PACKAGE_TEST") == nullptr) {
            fs::remove_all(scratch_, ec);
        }
    }

    // Every test needs both packages, so each test stops here if setup failed or either package is
    // missing.
    void SetUp() override {
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        ASSERT_EQ(packages_.count("ostrelle"), 1u) << "no ostrelle package";
        ASSERT_EQ(packages_.count("ostrelle-tools"), 1u) << "no ostrelle-tools package";
    }

    // dpkg-deb -f prints the named control field's value. Trailing newlines are stripped so the
    // value can be compared directly.
    static std::string field(const std::string &package, const std::string &name) {
        Output o = run("dpkg-deb -f " + quote(packages_[package].deb) + " " + name);
        std::string v = o.text;
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }

    // Lists every non-directory entry under the unpacked root as an absolute install path. For
    // example, root/usr/bin/ostrelle becomes "/usr/bin/ostrelle".
    static std::set<std::string> files(const std::string &package) {
        std::set<std::string> all;
        const fs::path root = packages_[package].root;
        for (const auto &e : fs::recursive_directory_iterator(root)) {
            if (!e.is_directory()) all.insert("/" + fs::relative(e.path(), root).string());
        }
        return all;
    }

    // These statics are filled once by SetUpTestSuite and shared by every test in the suite.
    static inline fs::path scratch_;
    static inline std::string setup_error_;
    static inline std::map<std::string, Package> packages_;
};

// The file sets are compared for equality, so one extra or one missing file fails the test.
// Desktop entries and icons are expected only when their sources exist in the tree.
TEST_F(PackageTest, EachPackageHoldsExactlyItsFiles) {
    std::set<std::string> program = {
        "/usr/bin/ostrelle",
        "/usr/share/man/man1/ostrelle.1.gz",
        "/usr/lib/systemd/user/ostrelle-headless.service",
        "/usr/share/doc/ostrelle/copyright",
        "/usr/share/doc/ostrelle/changelog.gz",
    };
    if (source_has("shell/res/ostrelle.desktop")) {
        program.insert("/usr/share/applications/ostrelle.desktop");
    }
    if (source_has("shell/res/ostrelle-autostart.desktop")) {
        program.insert("/etc/xdg/autostart/ostrelle.desktop");
    }
    if (source_has("shell/res/icons/ostrelle.svg")) {
        program.insert("/usr/share/icons/hicolor/scalable/apps/ostrelle.svg");
        for (const char *size : ICON_SIZES) {
            program.insert(std::string("/usr/share/icons/hicolor/") + size + "/apps/ostrelle.png");
        }
    }
    EXPECT_EQ(files("ostrelle"), program);

    const std::set<std::string> tools = {
        "/usr/bin/phone-sim",
        "/usr/bin/usb-host-emu",
        "/usr/share/man/man1/phone-sim.1.gz",
        "/usr/share/man/man1/usb-host-emu.1.gz",
        "/usr/share/doc/ostrelle-tools/copyright",
        "/usr/share/doc/ostrelle-tools/changelog.gz",
    };
    EXPECT_EQ(files("ostrelle-tools"), tools);

    // The programs survive stripping and run from where the package puts them.
    const fs::path root = packages_["ostrelle"].root;
    // The unpacked program must print exactly one line, the name followed by the version.
    Output version = run(quote(root / "usr/bin/ostrelle") + " --version");
    EXPECT_EQ(version.status, 0) << version.text;
    EXPECT_EQ(version.text, std::string("Ostrelle ") + OSTRELLE_VERSION_TEXT + "\n");
    for (const char *tool : {"phone-sim", "usb-host-emu"}) {
        // Each tool's help must succeed and contain "usage: " followed by the tool's name.
        Output help = run(quote(packages_["ostrelle-tools"].root / "usr/bin" / tool) + " --help");
        EXPECT_EQ(help.status, 0) << tool << ": " << help.text;
        EXPECT_NE(help.text.find(std::string("usage: ") + tool), std::string::npos) << help.text;
    }
}

TEST_F(PackageTest, ControlFieldsDeclareWhatTheProgramsNeed) {
    EXPECT_EQ(field("ostrelle", "Version"), OSTRELLE_VERSION_TEXT);
    EXPECT_EQ(field("ostrelle", "Section"), "comm");
    EXPECT_EQ(field("ostrelle", "Recommends"), "usbip");
    EXPECT_EQ(field("ostrelle-tools", "Section"), "devel");

    // Depends comes from the shared libraries the programs link: each library package a
    // program needs directly is there, and nothing of a sanitizer.
    const struct {
        const char *package;
        const char *binaries[2];
        std::vector<std::string> sure;  // linked whatever else lands in the program
    } needs[] = {
        {"ostrelle",
         {"ostrelle", nullptr},
         {"libc6", "libstdc++6", "libssl3", "libsrtp2-1", "libcjson1"}},
        {"ostrelle-tools",
         {"phone-sim", "usb-host-emu"},
         {"libc6", "libstdc++6", "libssl3", "libsrtp2-1"}},
    };
    for (const auto &n : needs) {
        std::string depends = field(n.package, "Depends");
        SCOPED_TRACE(std::string(n.package) + ": Depends: " + depends);
        std::set<std::string> named;
        std::istringstream entries(depends);
        // Splits Depends at commas, trims leading spaces and keeps each entry up to its first
        // space, which drops any version constraint. For example, "libc6 (>= x), libssl3" yields
        // libc6 and libssl3.
        for (std::string e; std::getline(entries, e, ',');) {
            e.erase(0, e.find_first_not_of(' '));
            named.insert(e.substr(0, e.find(' ')));
        }
        // Wanted packages are the fixed list plus the owner of every library the binaries name
        // directly.
        std::set<std::string> wanted(n.sure.begin(), n.sure.end());
        std::set<std::string> libraries;
        for (const char *binary : n.binaries) {
            if (binary == nullptr) continue;
            const fs::path path = packages_[n.package].root / "usr/bin" / binary;
            for (const std::string &lib : needed_library_paths(path)) libraries.insert(lib);
        }
        EXPECT_FALSE(libraries.empty());
        const auto owners = owning_packages(libraries);
        for (const std::string &lib : libraries) {
            auto it = owners.find(lib);
            EXPECT_NE(it, owners.end()) << lib << " is needed but no package ships it";
            if (it != owners.end()) wanted.insert(it->second);
        }
        // Each wanted package must appear in Depends. Extra entries in Depends are not checked.
        for (const std::string &lib : wanted) EXPECT_EQ(named.count(lib), 1u) << lib;
        // A plain substring search, so any package name containing these runtime names fails.
        EXPECT_EQ(depends.find("asan"), std::string::npos);
        EXPECT_EQ(depends.find("ubsan"), std::string::npos);
    }

    // The autostart entry sits in /etc, so dpkg keeps a user's edits to it.
    if (source_has("shell/res/ostrelle-autostart.desktop")) {
        // dpkg-deb -I prints the package's conffiles member, which must list exactly the autostart
        // entry.
        Output conffiles = run("dpkg-deb -I " + quote(packages_["ostrelle"].deb) + " conffiles");
        EXPECT_EQ(conffiles.text, "/etc/xdg/autostart/ostrelle.desktop\n");
    }
}

TEST_F(PackageTest, InstallsAndPurgesCleanlyInAFreshRoot) {
    // A dpkg database of its own: the libraries the packages depend on are not in it, so only
    // that check is forced; everything else (unpacking, conffiles, removal) is dpkg's own.
    const fs::path root = scratch_ / "dpkg-root";
    // The info and updates folders and an empty status file make up a database holding nothing,
    // which dpkg can use through --root. --force-not-root lets the test run without root.
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    std::ofstream(root / "var/lib/dpkg/status").close();
    const std::string dpkg = "dpkg --root=" + quote(root) + " --force-depends --force-not-root";

    std::string install = dpkg + " -i";
    // Both packages go into a single dpkg call, listed in the map's key order.
    for (const auto &p : packages_) install += " " + quote(p.second.deb);
    Output in = run(install);
    ASSERT_EQ(in.status, 0) << in.text;
    for (const char *package : {"ostrelle", "ostrelle-tools"}) {
        // The Status field reads "install ok installed" only when unpacking and configuration both
        // finished.
        Output status = run("dpkg-query --root=" + quote(root) + " -W -f='${Status}' " + package);
        EXPECT_EQ(status.text, "install ok installed") << package;
    }
    EXPECT_TRUE(fs::exists(root / "usr/bin/ostrelle"));
    EXPECT_TRUE(fs::exists(root / "usr/bin/phone-sim"));
    if (source_has("shell/res/ostrelle-autostart.desktop")) {
        Output conffiles =
            run("dpkg-query --root=" + quote(root) + " -W -f='${Conffiles}' ostrelle");
        EXPECT_NE(conffiles.text.find("/etc/xdg/autostart/ostrelle.desktop"), std::string::npos)
            << conffiles.text;
    }

    // Installing again over itself, then purging, leaves nothing but the database.
    Output again = run(install);
    EXPECT_EQ(again.status, 0) << again.text;
    Output purge = run(dpkg + " -P ostrelle ostrelle-tools");
    EXPECT_EQ(purge.status, 0) << purge.text;
    std::vector<std::string> left;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (!e.is_directory() && rel.rfind("var/lib/dpkg/", 0) != 0) left.push_back(rel);
    }
    // The message operand is evaluated only when the expectation fails, so front() is called only
    // when the list is non-empty.
    EXPECT_TRUE(left.empty()) << left.front();
}

// Each tag line from lintian looks like "E: package[ type]: tag details". Every error is reported,
// and a warning is reported unless its tag is in explained. Other output lines are ignored.
TEST_F(PackageTest, LintianFindsNoErrorAndOnlyExplainedWarnings) {
    if (!have_tool("lintian")) GTEST_SKIP() << "lintian is not installed (./run installs it)";
    // Warnings that stay, each with its reason (none at present).
    const std::set<std::string> explained = {};
    std::string cmd = "lintian --tag-display-limit 0 --allow-root";
    for (const auto &p : packages_) cmd += " " + quote(p.second.deb);
    Output lint = run(cmd);
    // An exit status of 2 or more is taken as lintian itself failing, as opposed to merely
    // reporting tags.
    ASSERT_LT(lint.status, 2) << "lintian itself failed:\n" << lint.text;
    std::istringstream lines(lint.text);
    std::string line;
    std::vector<std::string> unexplained;
    const std::regex tag_line("^([EW]): ([^ ]+)(?: [a-z]+)?: ([^ ]+)(.*)$");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, tag_line)) continue;
        if (m[1] == "E" || explained.count(m[3]) == 0) unexplained.push_back(line);
    }
    EXPECT_TRUE(unexplained.empty()) << lint.text;
}

// The test is skipped only when no entry exists. If entries exist, a missing validator is a
// failure. Each entry must validate silently and carry an Icon=ostrelle line and an Exec line
// starting with ostrelle.
TEST_F(PackageTest, DesktopEntriesValidate) {
    const fs::path root = packages_["ostrelle"].root;
    std::vector<fs::path> entries;
    for (const char *p :
         {"usr/share/applications/ostrelle.desktop", "etc/xdg/autostart/ostrelle.desktop"}) {
        if (fs::exists(root / p)) entries.push_back(root / p);
    }
    if (entries.empty()) GTEST_SKIP() << "no desktop entries in this source tree yet";
    ASSERT_TRUE(have_tool("desktop-file-validate")) << "desktop-file-utils is not installed";
    for (const fs::path &e : entries) {
        Output v = run("desktop-file-validate " + quote(e));
        EXPECT_EQ(v.status, 0) << e << "\n" << v.text;
        EXPECT_EQ(v.text, "") << e;
        const std::string text = read_file(e);
        EXPECT_NE(text.find("\nIcon=ostrelle\n"), std::string::npos) << e;
        EXPECT_NE(text.find("\nExec=ostrelle"), std::string::npos) << e;
    }
}

// The newlines around each expected line make every check match a whole line, not a prefix or
// suffix.
TEST_F(PackageTest, UserServiceVerifies) {
    const fs::path root = packages_["ostrelle"].root;
    const fs::path unit = root / "usr/lib/systemd/user/ostrelle-headless.service";
    const std::string text = read_file(unit);
    EXPECT_NE(text.find("\nExecStart=/usr/bin/ostrelle --headless\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nWantedBy=default.target\n"), std::string::npos) << text;

    if (!have_tool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    // The package is unpacked, not installed: the copy verified names the program where it was
    // unpacked, and man finds the page there. A user manager needs a runtime folder of its own,
    // which a container run as root does not have.
    const fs::path check = scratch_ / "unit-check";
    const fs::path runtime = scratch_ / "runtime";
    fs::create_directories(check);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::string copy = text;
    const std::string exec = "ExecStart=/usr/bin/ostrelle";
    copy.replace(copy.find(exec), exec.size(), "ExecStart=" + (root / "usr/bin/ostrelle").string());
    std::ofstream(check / "ostrelle-headless.service") << copy;

    // MANPATH points at the unpacked pages, and XDG_RUNTIME_DIR supplies the runtime folder
    // created above.
    Output v =
        run("MANPATH=" + quote(root / "usr/share/man") + " XDG_RUNTIME_DIR=" + quote(runtime) +
            " systemd-analyze verify --user " + quote(check / "ostrelle-headless.service"));
    EXPECT_EQ(v.status, 0) << v.text;
    EXPECT_EQ(v.text, "");
}

TEST_F(PackageTest, ManualPagesRenderWithoutWarnings) {
    if (!have_tool("man")) GTEST_SKIP() << "man-db is not installed";
    const struct {
        const char *package;
        const char *page;
    } pages[] = {{"ostrelle", "ostrelle.1.gz"},
                 {"ostrelle-tools", "phone-sim.1.gz"},
                 {"ostrelle-tools", "usb-host-emu.1.gz"}};
    // Each listed page must render through man with warnings enabled and exit with status 0.
    for (const auto &p : pages) {
        const fs::path page = packages_[p.package].root / "usr/share/man/man1" / p.page;
        Output warn = run("MANWIDTH=80 man --warnings -E UTF-8 -l " + quote(page) + " >/dev/null");
        EXPECT_EQ(warn.status, 0) << p.page;
        EXPECT_EQ(warn.text, "") << p.page;
    }
    // The program's page covers what a user looks for.
    Output text = run("MANWIDTH=80 man -l " +
                      quote(packages_["ostrelle"].root / "usr/share/man/man1/ostrelle.1.gz"));
    // Each section heading must appear in the rendered page of the main program.
    for (const char *section : {"SYNOPSIS", "OPTIONS", "FILES", "CONFIGURATION", "EXIT STATUS"}) {
        EXPECT_NE(text.text.find(section), std::string::npos) << section;
    }
    // Every configuration key the README's tables list is described.
    const std::string readme = read_file(fs::path(OSTRELLE_SOURCE_DIR) / "README.md");
    // Matches README table rows that begin "| `key` |", where the key is letters only. At least 20
    // such rows must exist, so that a change in the README's layout cannot make the loop pass with
    // nothing checked.
    const std::regex key_row("\\n\\| `([A-Za-z]+)` \\|");
    int keys = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), key_row), end; it != end;
         ++it, ++keys) {
        EXPECT_NE(text.text.find((*it)[1].str()), std::string::npos) << (*it)[1];
    }
    EXPECT_GE(keys, 20) << "the README's key tables were not found";
    // Every option the program's own usage text names is described.
    Output usage = run(quote(packages_["ostrelle"].root / "usr/bin/ostrelle") + " --help");
    // Matches each long option, such as "--headless", in the program's usage text. At least one
    // must be found, and each one must appear in the rendered page.
    const std::regex option("--[a-z][a-z-]*");
    int options = 0;
    for (std::sregex_iterator it(usage.text.begin(), usage.text.end(), option), end; it != end;
         ++it, ++options) {
        // man renders a hyphen as U+2010 in some locales; -E UTF-8 with MANWIDTH keeps ASCII.
        EXPECT_NE(text.text.find(it->str()), std::string::npos) << it->str();
    }
    EXPECT_GT(options, 0) << usage.text;
}

}  // namespace
