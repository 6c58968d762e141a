/*
 * Checks CIniFile against files written into a temporary folder. It covers how values are read:
 * case, quotes, comments, numbers with trailing text and missing sections. It also checks that a
 * missing file reads as empty and that save creates it. Finally, a save whose temporary cannot be
 * made must return -1 and leave the old file as it was.
 */
#include <gtest/gtest.h>

#include "platform/ini_file.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(IniFile, ReadRules) {
    TempDir dir;
    // The file mixes CRLF and LF endings and holds a padded key and value, a quoted value, a
    // number with trailing letters, a commented key and a line without '='. The [t] section after
    // that line must still be read.
    write_file(dir.file("a.ini"),
               "[s]\r\n Key = \"quoted value\" \r\nnum=  12abc\nneg=-3\nempty=\n"
               "; k=commented\nbroken line\n[t]\nkey=other\n");
    CIniFile ini(dir.file("a.ini"));
    struct Case {
        const char *section, *key, *def, *want;
    } strings[] = {
        {"s", "key", "d", "quoted value"},
        {"S", "KEY", "d", "quoted value"},
        {"s", "k", "d", "d"},
        {"s", "empty", "d", ""},
        {"t", "key", "d", "other"},
        {"u", "key", "d", "d"},
    };
    // Lookup ignores the case of section and key. An empty value comes back empty rather than as
    // the default. A missing section or a commented key gives the default.
    for (const Case &c : strings)
        EXPECT_EQ(ini.get_string(c.section, c.key, c.def), c.want) << c.section << "." << c.key;
    EXPECT_EQ(ini.get_int("s", "num", 0), 12);
    EXPECT_EQ(ini.get_int("s", "neg", 0), -3);
    EXPECT_EQ(ini.get_int("s", "missing", 77), 77);
    // A length of 6 cuts "quoted value" to its first six characters.
    EXPECT_EQ(ini.get_string("s", "key", "", 6), "quoted");
}

TEST(IniFile, MissingFileIsEmptyAndWriteCreatesIt) {
    TempDir dir;
    CIniFile ini(dir.file("none.ini"));
    EXPECT_FALSE(ini.has("common", "x"));
    ini.set_int("common", "x", 5);
    ASSERT_EQ(ini.save(), 0);
    // Only the key that was set is written, under its section header, with no spaces around '='.
    EXPECT_EQ(read_file(dir.file("none.ini")), "[common]\nx=5\n");
}

TEST(IniFile, FailedSaveLeavesTheFileAlone) {
    TempDir dir;
    write_file(dir.file("a.ini"), "[common]\nx=1\n");
    CIniFile ini(dir.file("a.ini"));
    ini.set_int("common", "x", 2);
    // A directory of that name blocks the temporary file, so save fails before a.ini is touched.
    std::filesystem::create_directory(dir.file("a.ini.tmp"));  // the temporary cannot be made
    EXPECT_EQ(ini.save(), -1);
    EXPECT_EQ(read_file(dir.file("a.ini")), "[common]\nx=1\n");
}

}  // namespace
