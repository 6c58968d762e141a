// The ZIP writer and the folder walk, checked by independent readers
// (Info-ZIP's unzip and zipinfo, Python's zipfile, libarchive's bsdtar, 7-Zip).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "platform/zip/zip_folder.h"
#include "platform/zip/zip_writer.h"
#include "tests/platform/zip_test_util.h"

namespace fs = std::filesystem;

namespace {

std::string log_lines(size_t bytes) {
    std::string s;
    unsigned n = 0;
    while (s.size() < bytes) {
        char line[160];
        snprintf(line, sizeof line,
                 "[2026-12-09 08:05:%02u.%03u][6] recv cmd <==== 0x%04x seq %u len %u\n", n % 60,
                 n % 1000, 0x1000 + n % 37, n, (n * 7) % 500);
        s += line;
        ++n;
    }
    return s;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

void put(const TempDir &d, const std::string &rel, const std::string &content) {
    const fs::path p = fs::path(d.path()) / rel;
    fs::create_directories(p.parent_path());
    write_file(p.string(), content);
}

std::vector<std::string> sorted_names(const std::vector<central_entry> &entries) {
    std::vector<std::string> names;
    for (const auto &e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A folder shaped like the data folder goes through every reader, and every
// file comes back byte for byte.
TEST(ZipReaders, DataFolderPassesEveryReaderAndRoundTrips) {
    TempDir src;
    put(src, "Quellin.log", log_lines(300 * 1024));  // many 16 KB blocks
    put(src, "Quellin.ini", "[common]\nLang=0\n");
    put(src, "capture/mic_20261209.pcm", random_bytes(70 * 1024, 1));
    put(src, "capture/old.tgz", random_bytes(5000, 2));
    put(src, "empty.txt", "");
    put(src, ".hidden", "x");
    put(src, "Feedback Info/shot.png", random_bytes(3000, 3));
    put(src, "Feedback Info/issue_info.txt", "Issue Description:\r\r\n");
    fs::create_directories(src.path() + "/Empty Folder");
    chmod(src.file("Quellin.ini").c_str(), 0444);

    TempDir out;
    const std::string zip = out.file("export.zip");
    zip_folder_result res;
    ASSERT_EQ(ZipFolder(zip, src.path(), &res), ZIP_OK);
    EXPECT_EQ(res.entries, 11u);  // 8 files and 3 folders
    EXPECT_EQ(res.left_out, 0u);
    EXPECT_EQ(res.archive_size, fs::file_size(zip));

    const cmd_result unzip = run_cmd("unzip -t " + zip);
    EXPECT_EQ(unzip.rc, 0) << unzip.out;
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;

    const cmd_result info = run_cmd("zipinfo -v " + zip);
    EXPECT_EQ(info.rc, 0) << info.out;
    EXPECT_NE(info.out.find("0x5455"), std::string::npos) << "no UT field seen: " << info.out;

    const cmd_result py =
        run_cmd("/usr/bin/python3 " OSTRELLE_SOURCE_DIR "/tests/platform/zip_check.py " + zip +
                " " + src.path());
    EXPECT_EQ(py.rc, 0) << py.out;
    EXPECT_EQ(py.out, "ok 11\n");

    const cmd_result tar = run_cmd("bsdtar -tvf " + zip);
    EXPECT_EQ(tar.rc, 0) << tar.out;
    EXPECT_NE(tar.out.find("capture/mic_20261209.pcm"), std::string::npos) << tar.out;

    const cmd_result sz = run_cmd("7z t " + zip);
    EXPECT_EQ(sz.rc, 0) << sz.out;
    EXPECT_NE(sz.out.find("Everything is Ok"), std::string::npos) << sz.out;

    // Extracted by another program, every file is what was packed.
    const cmd_result x = run_cmd("bsdtar -xf " + zip + " -C " + out.path());
    ASSERT_EQ(x.rc, 0) << x.out;
    int compared = 0;
    for (const auto &f : fs::recursive_directory_iterator(src.path())) {
        if (!f.is_regular_file()) continue;
        const std::string rel = fs::relative(f.path(), src.path()).string();
        EXPECT_EQ(read_file(out.file(rel)), read_file(f.path().string())) << rel;
        ++compared;
    }
    EXPECT_EQ(compared, 8);
}

// The walk's and the naming rules, one row each. Names are compared sorted,
// since the walk keeps the file system's order.
TEST(ZipFolderRules, Table) {
    struct row {
        const char *what;
        std::vector<const char *> files;  // a name ending in '/' is an empty folder
        std::vector<std::pair<const char *, int>> entries;  // name, method
    };
    const row rows[] = {
        {"empty folder: only the end record", {}, {}},
        {"upper-case .GZ is stored", {"trace.GZ"}, {{"trace.GZ", 0}}},
        {"a file named gz has no suffix: deflated", {"gz"}, {{"gz", 8}}},
        {"every stored suffix, any case",
         {"a.Z", "b.ZIP", "c.zoo", "d.Arc", "e.lzh", "f.arj", "g.tgz", "h.log", "i.zipx"},
         {{"a.Z", 0},
          {"b.ZIP", 0},
          {"c.zoo", 0},
          {"d.Arc", 0},
          {"e.lzh", 0},
          {"f.arj", 0},
          {"g.tgz", 0},
          {"h.log", 8},
          {"i.zipx", 8}}},
        {"folders of 1 to 3 characters are skipped with their contents",
         {"abc/in.txt", "a/in.txt", "xy/", "abcd/in.txt", "abcd/sub/in.txt"},
         {{"abcd/", 0}, {"abcd/in.txt", 8}}},
        {"folders of 4 characters or more are packed, empty or not",
         {"Feedback Info/", "capture/deeper/x.pcm"},
         {{"Feedback Info/", 0},
          {"capture/", 0},
          {"capture/deeper/", 0},
          {"capture/deeper/x.pcm", 8}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir src;
        for (const char *f : r.files) {
            const std::string name = f;
            if (name.back() == '/')
                fs::create_directories(src.file(name));
            else
                put(src, name, "content of " + name + "\n");
        }
        TempDir out;
        const std::string zip = out.file("t.zip");
        ASSERT_EQ(ZipFolder(zip, src.path()), ZIP_OK);
        const std::string bytes = read_file(zip);
        const auto entries = read_central(bytes);
        std::vector<std::pair<std::string, int>> got;
        for (const auto &e : entries) got.emplace_back(e.name, e.method);
        std::sort(got.begin(), got.end());
        std::vector<std::pair<std::string, int>> want(r.entries.begin(), r.entries.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        if (r.files.empty()) {
            EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        } else {
            EXPECT_EQ(run_cmd("unzip -tq " + zip).rc, 0);
        }
    }
}

// DOS time halves the seconds of the UTC modification time; attributes follow
// the owner's write bit and the executable signature.
TEST(ZipWriterEntry, TimesAndAttributes) {
    TempDir src;
    put(src, "stamp.log", "x");
    put(src, "ro.ini", "y");
    std::string exe(128, '\0');
    exe[0] = '\xAD';
    exe[1] = '\x54';
    exe[36] = 64;  // the u32 at 36 points at offset 64
    exe[64] = 0x50;
    exe[65] = 0x45;  // 0x4550
    put(src, "tool.bin", exe);
    put(src, "old.log", "from 1970");
    chmod(src.file("ro.ini").c_str(), 0444);
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 10;
    t.tm_min = 20;
    t.tm_sec = 31;
    const timespec ts[2] = {{timegm(&t), 0}, {timegm(&t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.file("stamp.log").c_str(), ts, 0), 0);
    const timespec epoch[2] = {{86400, 0}, {86400, 0}};  // before any DOS date
    ASSERT_EQ(utimensat(AT_FDCWD, src.file("old.log").c_str(), epoch, 0), 0);

    TempDir out;
    CZipWriter zip;
    ASSERT_EQ(zip.Create(out.file("a.zip")), ZIP_OK);
    EXPECT_EQ(zip.AddFile("stamp.log", src.file("stamp.log")), ZIP_OK);
    EXPECT_EQ(zip.AddFile("ro.ini", src.file("ro.ini")), ZIP_OK);
    EXPECT_EQ(zip.AddFile("tool.bin", src.file("tool.bin")), ZIP_OK);
    EXPECT_EQ(zip.AddFolder("logs"), ZIP_OK);
    EXPECT_EQ(zip.AddFile("old.log", src.file("old.log")), ZIP_OK);
    ASSERT_EQ(zip.Close(), ZIP_OK);
    const auto e = read_central(read_file(out.file("a.zip")));
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].dos_time, (10 << 11) | (20 << 5) | 15);  // 10:20:30
    EXPECT_EQ(e[0].dos_date, ((2026 - 1980) << 9) | (3 << 5) | 4);
    EXPECT_EQ(e[0].made_by, 0x0B17);
    EXPECT_EQ(e[0].attributes, 0x81800000u);  // regular, owner read and write
    EXPECT_EQ(e[1].attributes, 0x81000001u);  // read-only
    EXPECT_EQ(e[2].attributes, 0x81C00000u);  // executable signature
    EXPECT_EQ(e[3].name, "logs/");
    EXPECT_EQ(e[3].attributes, ZIP_FOLDER_ATTRIBUTES);
    // Times a DOS date cannot hold become its earliest, 1980-01-01 00:00:00.
    EXPECT_EQ(e[4].dos_date, (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(e[4].dos_time, 0);
    // The local header offsets chain exactly: name + 17-byte extra + data.
    EXPECT_EQ(e[1].offset, 30 + 9 + 17 + e[0].compressed);
}

// The archive packed into the folder it is written in never reads itself.
TEST(ZipFolderSafety, ArchiveInsideItsOwnFolderIsLeftOut) {
    TempDir src;
    put(src, "Quellin.log", log_lines(40 * 1024));
    const std::string zip = src.file("Quellin_log_09-12-2026_08-05-03.zip");
    write_file(zip, "an older export of the same name");
    LogCapture logs;
    zip_folder_result res;
    ASSERT_EQ(ZipFolder(zip, src.path(), &res), ZIP_OK);
    EXPECT_EQ(sorted_names(read_central(read_file(zip))), std::vector<std::string>{"Quellin.log"});
    EXPECT_EQ(res.left_out, 1u);
    EXPECT_NE(logs.text().find("is the archive being written, left out"), std::string::npos);
    EXPECT_EQ(run_cmd("unzip -tq " + zip).rc, 0);
}

// Links to files are packed as the file; links to folders are not followed,
// so a link to the folder itself cannot make the walk endless.
TEST(ZipFolderSafety, LinksToFoldersAreNotFollowed) {
    TempDir src;
    put(src, "Quellin.log", "log\n");
    put(src, "capture/a.pcm", "pcm");
    ASSERT_EQ(symlink(".", src.file("loop").c_str()), 0);
    ASSERT_EQ(symlink("Quellin.log", src.file("latest.log").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", src.file("dangling").c_str()), 0);
    TempDir out;
    ASSERT_EQ(ZipFolder(out.file("a.zip"), src.path()), ZIP_OK);
    EXPECT_EQ(sorted_names(read_central(read_file(out.file("a.zip")))),
              (std::vector<std::string>{"Quellin.log", "capture/", "capture/a.pcm", "latest.log"}));
}

// A file this format cannot hold (4 GiB or more) is left out with a log line;
// the rest of the archive stays sound.
TEST(ZipFolderSafety, FileOfFourGibibytesIsLeftOut) {
    TempDir src;
    put(src, "small.txt", "kept\n");
    const int fd = open(src.file("huge.pcm").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);  // sparse: no disk used
    close(fd);
    TempDir out;
    LogCapture logs;
    zip_folder_result res;
    ASSERT_EQ(ZipFolder(out.file("a.zip"), src.path(), &res), ZIP_OK);
    EXPECT_EQ(sorted_names(read_central(read_file(out.file("a.zip")))),
              std::vector<std::string>{"small.txt"});
    EXPECT_EQ(res.left_out, 1u);
    EXPECT_NE(logs.text().find("huge.pcm is 4 GiB or larger, left out"), std::string::npos);
    EXPECT_EQ(run_cmd("unzip -tq " + out.file("a.zip")).rc, 0);
}

// Sources that are not regular files, adds after Close, and an archive that
// cannot be written.
TEST(ZipFolderSafety, RefusalsAndWriteFailures) {
    TempDir src;
    ASSERT_EQ(mkfifo(src.file("pipe").c_str(), 0600), 0);
    put(src, "a.txt", "a");
    LogCapture logs;
    CZipWriter zip;
    ASSERT_EQ(zip.Create(src.file("w.zip")), ZIP_OK);
    EXPECT_EQ(zip.AddFile("pipe", src.file("pipe")), ZIP_ERR_OPEN);  // returns, never blocks
    EXPECT_EQ(zip.AddFile("missing", src.file("missing")), ZIP_ERR_OPEN);
    EXPECT_EQ(zip.AddFile(std::string(261, 'n'), src.file("a.txt")), ZIP_ERR_NAME);
    EXPECT_EQ(zip.AddFile("a.txt", src.file("a.txt")), ZIP_OK);
    EXPECT_EQ(zip.Close(), ZIP_OK);
    EXPECT_EQ(zip.AddFile("a.txt", src.file("a.txt")), ZIP_ERR_CLOSED);
    EXPECT_EQ(zip.AddFolder("more"), ZIP_ERR_CLOSED);
    EXPECT_EQ(sorted_names(read_central(read_file(src.file("w.zip")))),
              std::vector<std::string>{"a.txt"});

    // A full disk: the export fails, and the device is never removed.
    EXPECT_EQ(ZipFolder("/dev/full", src.path()), ZIP_ERR_WRITE);
    EXPECT_EQ(zip_last_error(), ZIP_ERR_WRITE);
    EXPECT_TRUE(fs::exists("/dev/full"));
    EXPECT_EQ(ZipFolder(src.file("no/such/dir/x.zip"), src.path()), ZIP_ERR_CREATE);

    // A cancelled run stops and leaves no archive behind.
    std::atomic<bool> cancel{true};
    TempDir out;
    EXPECT_EQ(ZipFolder(out.file("c.zip"), src.path(), nullptr, &cancel), ZIP_ERR_CANCELLED);
    EXPECT_FALSE(fs::exists(out.file("c.zip")));
    CZipWriter w;
    w.set_cancel(&cancel);
    ASSERT_EQ(w.Create(out.file("d.zip")), ZIP_OK);
    EXPECT_EQ(w.AddFile("a.txt", src.file("a.txt")), ZIP_ERR_CANCELLED);
    EXPECT_EQ(w.Close(), ZIP_OK);
    EXPECT_EQ(fs::file_size(out.file("d.zip")), 22u);
}
