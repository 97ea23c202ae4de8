/*
 * Tests zip unpacking from entry names to failures. The name tests call the path and decoding
 * functions directly and then repeat the main cases through unzip_to, with archives from fixtures,
 * from the builder and from command-line tools. The layout and failure tests build an archive,
 * often a deliberately inconsistent one, unpack it into a temporary folder and compare the error
 * text and the remaining tree exactly. A rule runs through the failures: a bad archive is refused
 * before anything is written, and a bad entry makes the run remove the files and folders it
 * created.
 */
#include "thelib/compress.h"

#include "thelib/compress/code_page.h"
#include "thelib/compress/unzip_support.h"
#include "thelib/io/fd.h"
#include "thelib/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::thelib::compress::cp437_to_utf8;
using dalvern::thelib::compress::decode_entry_name;
using dalvern::thelib::compress::safe_relative_path;
using namespace ziptest;

// ---- names --------------------------------------------------------------------------

TEST(ZipNames, SafeRelativePathKeepsOnlyOrdinaryComponents) {
    // Parent components are dropped, not resolved: "a/../../up.txt" keeps "a" and gives
    // "a/up.txt". Backslashes count as separators, "..." and "C:" are ordinary components, and a
    // name is cut at its first NUL. A name with no ordinary component gives an empty string, which
    // the caller has to handle.
    const std::pair<std::string, std::string> cases[] = {
        {"a/b/c.txt", "a/b/c.txt"},
        {"../x.txt", "x.txt"},
        {"/abs/y.txt", "abs/y.txt"},
        {"a\\b.txt", "a/b.txt"},
        {"..\\..\\evil.txt", "evil.txt"},
        {"\\\\server\\share\\f", "server/share/f"},
        {"a/../../up.txt", "a/up.txt"},
        {"./a//b/./c", "a/b/c"},
        {"dir/", "dir"},
        {"..", ""},
        {"/", ""},
        {"", ""},
        {std::string("ok.txt\0../../x", 14), "ok.txt"},
        {"C:\\Windows\\x.dll", "C:/Windows/x.dll"},
        {"...", "..."},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(safe_relative_path(name), expected) << debug_str(name);
}

TEST(ZipNames, Cp437HighHalfAndAscii) {
    EXPECT_EQ(cp437_to_utf8("plain-ASCII_1.txt"), "plain-ASCII_1.txt");
    // Samples from the upper half of the code page, including both of its ends: 0x80 is Ç and 0xFF
    // is the no-break space.
    EXPECT_EQ(cp437_to_utf8("\x80\x81\x82\xE1\x9E\xB0\xFB\xFF"), "Çüéß₧░√\u00A0");
}

// The rules in the order they apply; each row also shows that the later rules
// do not run once an earlier one has given the name.
TEST(ZipNames, EntryNameRules) {
    const std::string koi8 = "\xEF\xD4\xDE\xA3\xD4\xD9.txt";  // "Отчёты.txt" in KOI8-R, not UTF-8
    const std::string utf8 = "Отчёты.txt";
    // Two bytes of field id, two of length (5), then five bytes of content. A search for the
    // Unicode Path field has to step over 4 + 5 = 9 bytes to reach the next field.
    const std::string stamp("\x55\x54\x05\x00\x03\x00\x00\x00\x00", 9);  // an extended timestamp field
    // A Unicode Path field carries a version, the CRC-32 of the raw name and the UTF-8 name. It
    // counts only if the version is 1, the CRC fits the raw name and the field is complete;
    // otherwise the name is decoded as if it were absent. Cut to 12 bytes it still has its 4-byte
    // header, the version, the CRC and 3 bytes of the name, less than its length field announces.
    // Flag 0x0800 marks a name as UTF-8.
    const struct {
        const char* label;
        std::string raw;
        uint16_t flags;
        std::string extra;
        std::string expected;
    } cases[] = {
        {"plain ASCII", "notes/a-1.txt", 0, "", "notes/a-1.txt"},
        {"code page 437", "caf\x82.txt", 0, "", "café.txt"},
        {"bytes that are not UTF-8 read as code page 437", "\xC3(x).txt", 0, "", "├(x).txt"},
        {"UTF-8 without the flag, as zip -r writes", "Отчёты 2024/Заметки.txt", 0, "", "Отчёты 2024/Заметки.txt"},
        {"UTF-8 without the flag, Chinese", "资料/说明 1.txt", 0, "", "资料/说明 1.txt"},
        {"bytes valid both ways read as UTF-8", "\xC3\xA9.txt", 0, "", "é.txt"},
        {"flag set", "na\xC3\xAFve.txt", 0x0800, "", "naïve.txt"},
        {"flag set, invalid bytes replaced", "bad\xFF.txt", 0x0800, "", "bad\uFFFD.txt"},
        {"Unicode Path field", koi8, 0, ziptest::unicode_path_extra(utf8, ziptest::crc_of(koi8)), utf8},
        {"Unicode Path field after another field", koi8, 0,
         stamp + ziptest::unicode_path_extra(utf8, ziptest::crc_of(koi8)), utf8},
        {"Unicode Path field over an escaped ASCII name", "#U041e.txt", 0,
         ziptest::unicode_path_extra("О.txt", ziptest::crc_of("#U041e.txt")), "О.txt"},
        {"Unicode Path field over the flag", "x.txt", 0x0800, ziptest::unicode_path_extra("y.txt", ziptest::crc_of("x.txt")),
         "y.txt"},
        {"Unicode Path field with invalid bytes replaced", "x.txt", 0,
         ziptest::unicode_path_extra("b\xFF.txt", ziptest::crc_of("x.txt")), "b\uFFFD.txt"},
        {"Unicode Path field of another name (renamed since)", koi8, 0,
         ziptest::unicode_path_extra(utf8, ziptest::crc_of("old.txt")), cp437_to_utf8(koi8)},
        {"Unicode Path field of another version", koi8, 0,
         ziptest::unicode_path_extra(utf8, ziptest::crc_of(koi8), 2), cp437_to_utf8(koi8)},
        {"Unicode Path field cut short", koi8, 0,
         ziptest::unicode_path_extra(utf8, ziptest::crc_of(koi8)).substr(0, 12), cp437_to_utf8(koi8)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_entry_name(c.raw, c.flags, c.extra), c.expected) << c.label;
}

// Runs one entry per decoding rule through a whole unpacking. Each file holds its own digit, so
// the tree shows which raw name became which file. All five lie in one archive, so the decoding of
// one name must not spill over to its neighbours.
TEST(ZipNames, EntryNamesDecodeByTheirRules) {
    TempDir tmp;
    Entry cp437;
    cp437.name = "caf\x82.txt";
    cp437.data = "1";
    Entry utf8;
    utf8.name = "na\xC3\xAFve.txt";
    utf8.data = "2";
    utf8.flags = 0x0800;
    Entry utf8_invalid;
    utf8_invalid.name = "bad\xFF.txt";
    utf8_invalid.data = "3";
    utf8_invalid.flags = 0x0800;
    Entry utf8_bytes_without_flag;
    utf8_bytes_without_flag.name = "\xC3\xA9.txt";
    utf8_bytes_without_flag.data = "4";
    Entry unicode_field;
    unicode_field.name = "\xEF\xD4\xDE\xA3\xD4\xD9.txt";
    unicode_field.data = "5";
    // The CRC is taken over the raw name set above, so the name has to be assigned first.
    unicode_field.central_extra = unicode_path_extra("Отчёты.txt", crc_of(unicode_field.name));
    const std::string zip = write_zip(
        tmp, Builder().add(cp437).add(utf8).add(utf8_invalid).add(utf8_bytes_without_flag).add(unicode_field));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"), (std::vector<std::string>{"bad\uFFFD.txt=3", "café.txt=1", "naïve.txt=2",
                                                                  "é.txt=4", "Отчёты.txt=5"}));
}

// Archives made on a Windows set to another language (written byte by byte by
// fixtures/zip/make_code_page_fixtures.py): names without the UTF-8 flag in
// that system's code page come out in their own script; flagged and ASCII
// names beside them keep theirs; Western names in code page 437 stay as they
// were read before.
TEST(ZipNames, NamesInTheCodePageOfAnotherLanguagesWindows) {
    const struct {
        const char* archive;
        std::vector<std::string> names;  // each file holds its own name
    } cases[] = {
        {"gbk.zip", {"readme.txt", "报告.txt", "新建文件夹/", "新建文件夹/会议记录.docx", "说明-utf8.txt", "财务/",
                     "财务/季度报告.xlsx"}},
        {"sjis.zip", {"日本語のファイル.txt", "資料/", "資料/会議メモ.docx"}},
        {"euckr.zip", {"문서/", "문서/회의록.hwp", "보고서.txt"}},
        {"cp866.zip", {"Документы/", "Документы/Договор.docx", "Отчёт.txt"}},
        {"cp437.zip", {"naïve résumé.txt", "café.txt", "Über/", "Über/Größe.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        TempDir tmp;
        const fs::path out = tmp.path() / "out";
        unzip_to(fixture(std::string("code-pages/") + c.archive).string(), out.string());
        std::vector<std::string> expected;
        // Folders keep their trailing slash and have no content; a file's content is its full path
        // inside the archive, so a wrongly decoded name cannot match.
        for (const std::string& name : c.names) expected.push_back(name.back() == '/' ? name : name + "=" + name);
        // The lists above are not in byte order ("naïve résumé.txt" stands before "café.txt"),
        // while tree() returns sorted paths.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(out), expected);
    }
}

// A guess is taken only for a code page Windows writes names in, and only when
// every such name of the archive decodes under it to printable characters.
TEST(ZipNames, CodePageGuessNeedsEveryNameToDecode) {
    namespace cp = dalvern::thelib::compress::code_page;
    const std::string report = "\xB1\xA8\xB8\xE6.txt";      // 报告.txt in GBK
    const std::string finance = "\xB2\xC6\xCE\xF1/\xBC\xBE\xB6\xC8\xB1\xA8\xB8\xE6.xlsx";  // 财务/季度报告.xlsx
    // The answer is GB18030, which contains GBK, so the GBK names decode under it.
    EXPECT_EQ(cp::guess({report, finance}), "GB18030");
    EXPECT_EQ(decode_entry_name(report, 0, "", "GB18030"), "报告.txt");
    // A name that GB18030 cannot read, or that reads as a control character or
    // a private-use character, leaves the whole archive to code page 437.
    EXPECT_EQ(cp::guess({report, finance, "\xB1\x20.txt"}, "zh_CN.UTF-8"), "");
    EXPECT_EQ(cp::guess({report, finance, "\xAA\xA1.txt"}, "zh_CN.UTF-8"), "");  // user-defined area: private use
    EXPECT_EQ(cp::guess({"caf\x82.txt", "na\x8Bve r\x82sum\x82.txt"}, "en_US.UTF-8"), "");
    EXPECT_EQ(cp::guess({}, "zh_CN.UTF-8"), "");
    // A name the guessed code page cannot read falls back on its own.
    EXPECT_EQ(decode_entry_name("caf\x82.txt", 0, "", "GB18030"), "café.txt");
    // The guess never overrides a flag, a Unicode Path field or UTF-8.
    EXPECT_EQ(decode_entry_name("\xC3\xA9.txt", 0, "", "GB18030"), "é.txt");
    // With the UTF-8 flag set the four bytes are read as UTF-8. None of them starts a valid
    // sequence here, so each becomes its own replacement character.
    EXPECT_EQ(decode_entry_name(report, 0x0800, "", "GB18030"), "\uFFFD\uFFFD\uFFFD\uFFFD.txt");
}

// One short name is too little for the detector: the code page Windows uses
// for the desktop's language reads it, when every name decodes under it; any
// other desktop keeps code page 437.
TEST(ZipNames, AFewNamesTakeTheCodePageOfTheDesktopsLanguage) {
    namespace cp = dalvern::thelib::compress::code_page;
    const std::string report = "\xB1\xA8\xB8\xE6.txt";          // 报告.txt in GBK
    const std::string report_ru = "\x8E\xE2\xE7\xF1\xE2.txt";  // Отчёт.txt in CP866
    const std::string report_ja = "\x95\xF1\x8D\x90.txt";       // 報告.txt in Shift_JIS
    // The locale is passed in, so these rows do not depend on the machine's environment. Each row
    // treats its name as a whole archive. In code page 437 the bytes B1 A8 B8 E6 read as ▒ ¿ ╕ µ,
    // which is the result wherever no other code page is chosen.
    const struct {
        std::string name;
        const char* locale;
        const char* expected;
    } cases[] = {
        {report, "zh_CN.UTF-8", "报告.txt"},
        {report, "zh_CN", "报告.txt"},
        {report_ja, "ja_JP.UTF-8", "報告.txt"},
        {report_ru, "ru_RU.UTF-8", "Отчёт.txt"},
        {report_ru, "uk_UA.UTF-8", "Отчёт.txt"},
        {report, "en_US.UTF-8", "\u2592\u00BF\u2555\u00B5.txt"},  // code page 437, as before
        {report, "C.UTF-8", "\u2592\u00BF\u2555\u00B5.txt"},
        {report, "", "\u2592\u00BF\u2555\u00B5.txt"},
        // A name the desktop's code page cannot read leaves code page 437.
        {"\xB1\x20.txt", "zh_CN.UTF-8", "\u2592 .txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.expected);
        // An empty guess is passed on as it is and makes decode_entry_name use code page 437.
        const std::string code_page = cp::guess({c.name}, c.locale);
        EXPECT_EQ(decode_entry_name(c.name, 0, "", code_page), c.expected);
    }
    // The territory matters as well as the language: zh_TW and zh_HK get CP950, unlike zh_CN. The
    // encoding after the dot is optional, and a locale with a modifier such as @euro is accepted
    // too.
    EXPECT_EQ(cp::code_page_of_locale("zh_TW.UTF-8"), "CP950");
    EXPECT_EQ(cp::code_page_of_locale("zh_HK"), "CP950");
    EXPECT_EQ(cp::code_page_of_locale("ko_KR.UTF-8"), "CP949");
    EXPECT_EQ(cp::code_page_of_locale("de_DE.UTF-8@euro"), "");

    // Through unzip, with the environment's locale.
    TempDir tmp;
    const fs::path archive = tmp.write("one.zip", Builder().file(report, "data").build());
    const struct {
        const char* locale;
        const char* name;
    } desktops[] = {{"zh_CN.UTF-8", "报告.txt"}, {"en_US.UTF-8", "\u2592\u00BF\u2555\u00B5.txt"}};
    for (const auto& d : desktops) {
        SCOPED_TRACE(d.locale);
        // LC_ALL takes precedence over LC_CTYPE and LANG, so the user's own settings cannot change
        // the outcome. It is set for one pass of the loop only.
        mvtest::ScopedEnv lc_all("LC_ALL", d.locale);
        // A folder per locale, since the second pass would otherwise find the file of the first in
        // its tree.
        const fs::path out = tmp.path() / (std::string("out-") + d.locale);
        unzip_to(archive.string(), out.string());
        EXPECT_EQ(tree(out), std::vector<std::string>{std::string(d.name) + "=data"});
    }
}

// Archives made by the archivers people use, with Russian and Chinese names:
// Info-ZIP zip writes the UTF-8 bytes of the names without the UTF-8 flag
// (under the C locale as under C.UTF-8); 7-Zip and Python's zipfile set it.
// Written into a pipe, zip and zipfile put data descriptors after the entries;
// asked to, they write ZIP64 extra fields (zipfile into a pipe: ZIP64 data
// descriptors).
TEST(ZipNames, ArchivesOfCommonToolsUnpackWithTheirNames) {
    TempDir tmp;
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += "строка " + std::to_string(i) + "\n";
    tmp.write("src/Отчёты 2024/Заметки.txt", "заметки\n");
    tmp.write("src/Отчёты 2024/big.txt", big);
    tmp.write("src/资料/说明 1.txt", "说明\n");
    // Single quotes protect the space in the folder name from the shell. The leading space lets
    // the string be appended directly to a command.
    const std::string names = " 'Отчёты 2024' '资料'";
    // The script ends up between double quotes in a shell command, so it uses single quotes only.
    // The five backslashes before the n become two and a line break in C++; the shell turns the
    // two into one, and Python sees its line continuation. The arguments are the output path or
    // "-", the word plain or zip64, and then the folders to pack. The top folders get no entry of
    // their own, so unpacking has to create them from the paths of their contents.
    const std::string py =
        "import os, sys, zipfile\n"
        "out = sys.stdout.buffer if sys.argv[1] == '-' else sys.argv[1]\n"
        "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for top in sys.argv[3:]:\n"
        "        for root, dirs, files in os.walk(top):\n"
        "            for name in sorted(dirs): z.writestr(os.path.join(root, name) + '/', b'')\n"
        "            for name in sorted(files):\n"
        "                with open(os.path.join(root, name), 'rb') as f, \\\\\n"
        "                     z.open(os.path.join(root, name), 'w', force_zip64=sys.argv[2] == 'zip64') as w:\n"
        "                    w.write(f.read())\n";
    // Commands that end in a pipe give the archiver an output it cannot seek in, so it cannot go
    // back to fill in sizes.
    const struct {
        const char* label;
        std::string command;  // run in src/ by sh, the archive's path in $1
    } tools[] = {
        {"zip -r, C locale", "LC_ALL=C zip -q -r \"$1\"" + names},
        {"zip -r, C.UTF-8 locale", "LC_ALL=C.UTF-8 zip -q -r \"$1\"" + names},
        {"zip -r into a pipe", "LC_ALL=C.UTF-8 zip -q -r -" + names + " | cat > \"$1\""},
        {"zip -r -fz (ZIP64)", "LC_ALL=C.UTF-8 zip -q -r -fz \"$1\"" + names},
        {"7zz", "LC_ALL=C.UTF-8 7zz a -tzip -bso0 -bsp0 \"$1\"" + names},
        {"python zipfile", "LC_ALL=C.UTF-8 $PY -c \"" + py + "\" \"$1\" plain" + names},
        {"python zipfile, ZIP64 into a pipe", "LC_ALL=C.UTF-8 $PY -c \"" + py + "\" - zip64" + names + " | cat > \"$1\""},
    };
    // Debian's own Python, which starts faster than a version manager's shim.
    const std::string python = "PY=/usr/bin/python3; [ -x $PY ] || PY=python3; ";
    int n = 0;
    for (const auto& t : tools) {
        SCOPED_TRACE(t.label);
        const std::string zip = (tmp.path() / ("made" + std::to_string(++n) + ".zip")).string();
        // With sh -c the first argument after the script is $0 and the second $1, here the source
        // folder and the archive path. Passing them this way avoids quoting them inside the
        // script.
        const auto run = dalvern::thelib::shell::run_program(
            "sh", {"-c", python + "cd \"$0\" && " + t.command, (tmp.path() / "src").string(), zip}, std::chrono::seconds(60));
        // For the piped commands this is the exit code of cat, so there the unpacking below is
        // what proves the archive good. A tool that is not installed fails the test here.
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        const fs::path out = tmp.path() / ("out" + std::to_string(n));
        EXPECT_EQ(unzip_error(zip, out.string()), "<no error>");
        // The comparison is wrapped in EXPECT_TRUE and the printed tree is cut to 300 characters,
        // because big.txt alone holds at least 300000 bytes.
        EXPECT_TRUE(tree(out) == (std::vector<std::string>{"Отчёты 2024/", "Отчёты 2024/big.txt=" + big,
                                                           "Отчёты 2024/Заметки.txt=заметки\n", "资料/",
                                                           "资料/说明 1.txt=说明\n"}))
            << ::testing::PrintToString(tree(out)).substr(0, 300);
    }
}

// ---- layout on disk ----------------------------------------------------------------------

TEST(ZipUnpack, HostileNamesStayInsideTheOutputFolder) {
    // The output folder sits one level below the folder that is listed, so a file that climbed out
    // by one step would show up beside "out/". For names that climb further, the expected entry
    // inside "out/" would be missing.
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder()
                                               .file("../x.txt", "x")
                                               .file("/abs/y.txt", "y")
                                               .file("a\\b.txt", "b")
                                               .file("..\\..\\evil.txt", "e")
                                               .file("deep/../../../up.txt", "u")
                                               .dir("../../outside-dir/"));
    const fs::path out = tmp.path() / "sub" / "out";
    unzip_to(zip, out.string());
    EXPECT_EQ(tree(tmp.path() / "sub"),
              (std::vector<std::string>{"out/", "out/a/", "out/a/b.txt=b", "out/abs/", "out/abs/y.txt=y",
                                        "out/deep/", "out/deep/up.txt=u", "out/evil.txt=e", "out/outside-dir/",
                                        "out/x.txt=x"}));
}

TEST(ZipUnpack, NestedFileCreatesItsFoldersAndReplacesAnExistingFile) {
    TempDir tmp;
    // The old content is longer than the new, so a file overwritten without being shortened would
    // keep a tail of it.
    tmp.write("out/a/b/c.txt", "a much longer earlier content");
    tmp.write("out/keep.txt", "untouched");
    const std::string zip = write_zip(tmp, Builder().file("a/b/c.txt", "new").file("x/y/z.txt", "z", 8));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"),
              (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt=new", "keep.txt=untouched", "x/", "x/y/",
                                        "x/y/z.txt=z"}));
}

// Tries three ways through a link that is already in the output folder: a file below a linked
// folder, a new folder below it, and a file whose own name is a link. Each must fail, and the link
// targets outside must stay as they were.
TEST(ZipUnpack, ExistingSymlinksInTheOutputFolderAreNeverFollowed) {
    TempDir tmp;
    tmp.mkdir("outside");
    tmp.write("victim.txt", "precious");
    tmp.mkdir("out");
    // A relative target is resolved from the folder that holds the link, so this leads to
    // tmp/outside.
    fs::create_directory_symlink("../outside", tmp.path() / "out" / "linkdir");
    fs::create_symlink("../victim.txt", tmp.path() / "out" / "linkfile.txt");
    const std::string out = (tmp.path() / "out").string();

    const std::string via_dir = write_zip(tmp, Builder().file("linkdir/pwned.txt", "x"), "dir.zip");
    EXPECT_EQ(unzip_error(via_dir, out).rfind("Failed to create directory " + debug_str(out + "/linkdir") + ": ", 0),
              0u)
        << unzip_error(via_dir, out);
    const std::string via_dir_entry = write_zip(tmp, Builder().dir("linkdir/sub/"), "dir2.zip");
    EXPECT_EQ(unzip_error(via_dir_entry, out).rfind("Failed to create directory " + debug_str(out + "/linkdir/sub"), 0),
              0u);
    const std::string via_file = write_zip(tmp, Builder().file("linkfile.txt", "overwritten"), "file.zip");
    // This message is compared in full, down to error 40, which is ELOOP on Linux: the open
    // refuses the link and does not write through it.
    EXPECT_EQ(unzip_error(via_file, out),
              "Failed to create file " + debug_str(out + "/linkfile.txt") +
                  ": Too many levels of symbolic links (os error 40, kind: symbolic link loop or link not followed)");

    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
    EXPECT_EQ(read_file(tmp.path() / "victim.txt"), "precious");
}

TEST(ZipUnpack, SymlinkEntryBecomesARegularFileWithTheTarget) {
    Entry link;
    link.name = "link";
    link.data = "/etc/passwd";
    // The upper 16 bits of the external attributes hold the Unix mode; 0120777 is a symbolic link
    // with mode 0777. Unpacking ignores the link type and writes the target as the file's text.
    link.external_attributes = (0120777u << 16);
    Entry then;  // a later entry through the "link" must not reach /etc
    then.name = "link/x.txt";
    then.data = "x";
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().add(link));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"), (std::vector<std::string>{"link=/etc/passwd"}));
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "out" / "link"));

    // Since "link" has become a regular file, it cannot serve as the folder of "link/x.txt", and
    // the second entry fails with ENOTDIR (20).
    const std::string zip2 = write_zip(tmp, Builder().add(link).add(then), "two.zip");
    const std::string out2 = (tmp.path() / "out2").string();
    EXPECT_EQ(unzip_error(zip2, out2).rfind("Failed to create directory " + debug_str(out2 + "/link") +
                                                ": Not a directory (os error 20, kind: not a directory)",
                                            0),
              0u);
}

TEST(ZipUnpack, DuplicateNameKeepsFirstPositionWithLastRecord) {
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().file("a.txt", "first").file("b.txt", "b").file("a.txt", "second"));
    {
        // The archive works on this descriptor, so the descriptor is declared first and closed
        // last. The inner scope ends both before unzip_to opens the same file again.
        const dalvern::thelib::fd::UniqueFd fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
        const dalvern::thelib::compress::ZipArchive archive(fd.get());
        ASSERT_EQ(archive.size(), 2u);
        // a.txt comes before b.txt, with the record of its last occurrence.
        EXPECT_EQ(archive.entry(0).name, "a.txt");
        // Six bytes is the length of "second"; the replaced record, "first", has five.
        EXPECT_EQ(archive.entry(0).size, 6u);
        EXPECT_EQ(archive.entry(1).name, "b.txt");
    }
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"), (std::vector<std::string>{"a.txt=second", "b.txt=b"}));
}

TEST(ZipUnpack, EmptyArchiveCreatesTheOutputFolder) {
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder());
    // None of the three folders exists yet: even without a single entry the run creates the output
    // folder and its parents.
    unzip_to(zip, (tmp.path() / "a" / "b" / "out").string());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "out"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "a" / "b" / "out"));
}

TEST(ZipUnpack, ArchiveWithBytesInFront) {
    TempDir tmp;
    // The first local header lies 1000 bytes into the file, so offsets cannot be taken on the
    // assumption that the archive begins at byte 0.
    const std::string zip =
        write_zip(tmp, Builder().prefix(std::string(1000, '#')).file("a.txt", "aaa", 8).file("b.txt", "bbb"));
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"), (std::vector<std::string>{"a.txt=aaa", "b.txt=bbb"}));
}

// Archives whose end record miscounts the directory (made by
// fixtures/zip/make_count_fixtures.py): a count short of the directory still
// unpacks every entry; a count beyond it is refused before anything is written.
TEST(ZipUnpack, EndRecordCountNeverLeavesAnEntryOut) {
    // In sorted order, as tree() returns it. The content of dir/c.txt is 40 times "charlie ", 320
    // bytes, built by a lambda that is called on the spot.
    const std::vector<std::string> all{"a.txt=alpha\n", "b.txt=bravo bravo\n", "dir/",
                                       "dir/c.txt=" + [] {
                                           std::string s;
                                           for (int i = 0; i < 40; ++i) s += "charlie ";
                                           return s;
                                       }()};
    struct Case {
        std::string fixture;
        std::string error;  // empty: unpacks to `all`
    };
    const std::vector<Case> cases{
        {"count_low.zip", ""},
        {"count_zero_prefixed.zip", ""},
        {"count_high.zip", "invalid Zip archive: Invalid central directory size or offset"},
        {"count_high_named.zip", "invalid Zip archive: Invalid central directory file header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        TempDir tmp;
        const std::string zip = fixture(c.fixture).string();
        const std::string out = (tmp.path() / "out").string();
        if (c.error.empty()) {
            EXPECT_EQ(unzip_error(zip, out), "<no error>");
            // Compares against the complete list, so an entry left out because of the low count
            // would be noticed even though the run reported no error.
            EXPECT_EQ(tree(out), all);
        } else {
            EXPECT_EQ(unzip_error(zip, out), "Failed to read zip archive " + debug_str(zip) + ": " + c.error);
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

// The entries are tiny, so the ZIP64 fields are not needed for their sizes; they are written
// anyway to run that path without files of several gigabytes. A stored and a compressed entry are
// both covered.
TEST(ZipUnpack, Zip64RecordsAndExtraFields) {
    Entry a;
    a.name = "a.txt";
    a.data = "zip64 stored";
    a.zip64 = true;
    Entry b;
    b.name = "dir/b.txt";
    b.data = std::string(5000, 'b');
    b.method = 8;
    b.zip64 = true;
    TempDir tmp;
    const std::string zip = write_zip(tmp, Builder().add(a).add(b).zip64_end());
    unzip_to(zip, (tmp.path() / "out").string());
    EXPECT_EQ(tree(tmp.path() / "out"),
              (std::vector<std::string>{"a.txt=zip64 stored", "dir/", "dir/b.txt=" + std::string(5000, 'b')}));
}

// ---- failures ----------------------------------------------------------------------------

// A failure before the first entry answers its message and leaves no folder
// behind: neither the output folder nor the folders made for it. A folder
// that was there before stays as it was.
TEST(ZipFailures, ArchiveLevelErrorsLeaveNoFolderBehind) {
    TempDir tmp;
    const std::string text = tmp.write("notes.zip", "just some text, not an archive\n").string();
    const std::string missing = (tmp.path() / "missing.zip").string();
    const Fifo pipe(tmp.path() / "pipe.zip");  // opening it for reading would wait for a writer
    const std::string fifo = pipe.str();
    const std::string folder = tmp.mkdir("folder.zip").string();
    // The length 15 covers the 10 characters of "/notes.zip", the NUL and ".zip". A C function
    // would stop at the NUL and open notes.zip, a file that does exist, so the error shows that
    // the whole path was checked.
    const std::string nul = tmp.str() + std::string("/notes.zip\0.zip", 15);
    tmp.write("blocker", "a file where a folder should go");
    Entry bad64;
    bad64.name = "a.txt";
    bad64.data = "a";
    bad64.zip64 = true;
    bad64.short_zip64_extra = true;
    const std::string short_extra = write_zip(tmp, Builder().add(bad64), "short64.zip");
    // Two missing levels above the output folder, so that the run has several folders to create
    // and then to remove again.
    const std::string fresh = (tmp.path() / "new" / "deeper" / "out").string();
    const std::string existing = tmp.write("existing/keep.txt", "kept").parent_path().string();

    // The rows fix the order of the steps. The archive's path is checked for NUL first, then the
    // output folder is created, then the archive is opened: a missing archive with a blocked
    // output folder reports the folder, while a NUL in the archive's path is reported before the
    // blocked folder.
    const struct {
        const char* label;
        std::string zip;
        std::string out;
        std::string message;
    } rows[] = {
        {"not an archive", text, fresh,
         "Failed to read zip archive " + debug_str(text) +
             ": invalid Zip archive: Could not find the end of central directory record"},
        {"not an archive, into a folder that exists", text, existing,
         "Failed to read zip archive " + debug_str(text) +
             ": invalid Zip archive: Could not find the end of central directory record"},
        {"a ZIP64 extra field cut short", short_extra, fresh,
         "Failed to read zip archive " + debug_str(short_extra) + ": invalid Zip archive: Invalid ZIP64 extra field"},
        {"missing", missing, fresh,
         "Failed to open file " + debug_str(missing) + ": No such file or directory (os error 2, kind: not found)"},
        {"a FIFO", fifo, fresh, "Failed to open file " + debug_str(fifo) + ": Not a regular file: '" + fifo + "'"},
        {"a folder", folder, fresh,
         "Failed to open file " + debug_str(folder) + ": Is a directory (os error 21, kind: is a directory)"},
        {"a NUL in the archive's path", nul, fresh,
         "Failed to open file " + debug_str(nul) + ": Invalid argument (os error 22, kind: invalid input)"},
        {"the output folder below a file", missing, (tmp.path() / "blocker" / "out").string(),
         "Failed to create directory " + debug_str((tmp.path() / "blocker" / "out").string()) +
             ": Not a directory (os error 20, kind: not a directory)"},
        // The archive's path is checked before any folder is made.
        {"a NUL in the archive's path, the output folder below a file", nul, (tmp.path() / "blocker" / "out").string(),
         "Failed to open file " + debug_str(nul) + ": Invalid argument (os error 22, kind: invalid input)"},
        {"a NUL in the output folder's path", text, fresh + std::string("\0x", 2),
         "Failed to create directory " + debug_str(fresh + std::string("\0x", 2)) +
             ": Invalid argument (os error 22, kind: invalid input)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(unzip_error(r.zip, r.out), r.message);
        // Checked for every row, including those that use another output folder, so a leftover is
        // reported at the row that caused it.
        EXPECT_FALSE(fs::exists(tmp.path() / "new"));
        EXPECT_EQ(tree(existing), (std::vector<std::string>{"keep.txt=kept"}));
    }
}

TEST(ZipFailures, TruncatedArchivesAreRefusedBeforeAnyWrite) {
    TempDir tmp;
    const std::string full = Builder().file("a.txt", std::string(300, 'a'), 8).file("b.txt", "bbbb").build();
    // The end record is 22 bytes long without a comment, so the first two cuts fall inside it. The
    // others leave half an archive, the length of one fixed local header, less than a signature,
    // and an empty file.
    for (size_t cut : {full.size() - 1, full.size() - 10, full.size() / 2, size_t{30}, size_t{3}, size_t{0}}) {
        SCOPED_TRACE(cut);
        const std::string zip = tmp.write("cut.zip", full.substr(0, cut)).string();
        const std::string out = (tmp.path() / ("out" + std::to_string(cut))).string();
        // Only the common start is compared, because the detail may differ with the place of the
        // cut.
        EXPECT_EQ(unzip_error(zip, out).rfind("Failed to read zip archive " + debug_str(zip) + ": invalid Zip archive: ", 0),
                  0u);
        EXPECT_FALSE(fs::exists(out));
    }
}

// An entry that cannot be opened fails the run with the reader's text, after
// the entries before it were written; the run then takes back what it made.
TEST(ZipFailures, EntryErrorsComeUnchangedAndTheRunTakesBackWhatItMade) {
    struct Case {
        const char* label;
        // Added behind three good entries, so files and new folders exist by the time it fails.
        Entry third;
        std::string message;
    };
    std::vector<Case> cases;
    {
        Entry e;
        e.name = "c.txt";
        e.data = "c";
        e.flags = 1;  // encrypted
        cases.push_back({"encrypted", e, "unsupported Zip archive: Password required to decrypt file"});
    }
    {
        Entry e;
        e.name = "c.txt";
        e.data = "c";
        e.method = 98;  // PPMd
        e.use_packed = true;
        e.packed = "c";
        cases.push_back({"method", e, "unsupported Zip archive: Compression method not supported"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const std::string zip =
            write_zip(tmp, Builder().file("a.txt", "a").file("d/b.txt", "b", 8).file("e/f/g.txt", "g").add(c.third));
        // Into a new folder: nothing remains of it.
        const std::string out = (tmp.path() / "out").string();
        // The message stands alone here: no "Failed to ..." text and no path come before it,
        // unlike the errors for damaged data.
        EXPECT_EQ(unzip_error(zip, out), c.message);
        EXPECT_FALSE(fs::exists(out));
        // Into a folder the user has: the files and folders the run made go,
        // what was there stays.
        tmp.write("mine/keep.txt", "kept");
        // The folder d/ exists before the run, so only d/b.txt may be removed from it, whereas e/
        // and e/f/ were created by the run and must go completely.
        tmp.write("mine/d/old.txt", "old");
        const std::string mine = (tmp.path() / "mine").string();
        EXPECT_EQ(unzip_error(zip, mine), c.message);
        EXPECT_EQ(tree(mine), (std::vector<std::string>{"d/", "d/old.txt=old", "keep.txt=kept"}));
    }
}

// `size` zero bytes in one raw Deflate stream, and their CRC-32.
std::pair<std::string, uint32_t> deflated_zeros(size_t size) {
    z_stream z{};
    // Negative window bits ask zlib for a raw stream without header and trailer, the form a zip
    // entry holds. The zeroed z_stream makes zlib use its own allocator.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The same 1 MiB of zeros is fed again and again, so the full size never has to be in memory.
    const std::string chunk(1u << 20, '\0');
    std::string out;
    uLong crc = crc32(0, nullptr, 0);
    char buf[1 << 16];
    // The loop has no condition because the pass in which left reaches 0 still has to finish the
    // stream; it ends at the break. A size of 0 also makes one pass and gives a valid empty
    // stream.
    for (size_t left = size;;) {
        const size_t n = std::min(left, chunk.size());
        left -= n;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z.avail_in = static_cast<uInt>(n);
        int ret = Z_OK;
        // A full output buffer means that more may be waiting, so deflate is called again. On the
        // last chunk room in the buffer is not enough: the loop goes on until Z_STREAM_END, or the
        // stream would lack its end.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            ret = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || (left == 0 && ret != Z_STREAM_END));
        if (left == 0) break;
    }
    deflateEnd(&z);
    return {out, static_cast<uint32_t>(crc)};
}

// Archives whose records contradict one another are refused as a whole, before
// anything is written: the bytes of one entry cannot be unpacked twice.
TEST(ZipFailures, ContradictingRecordsAreRefusedBeforeAnyWrite) {
    constexpr uint32_t kBombSize = 100u << 20;
    const auto [zeros, zeros_crc] = deflated_zeros(kBombSize);
    std::vector<std::pair<std::string, std::string>> cases;  // label, then the archive's bytes

    // One deflated entry of 100 MiB that the central directory names fifty
    // times: about 100 KB that would unpack to 4.9 GiB.
    RawZip fifty_names;
    fifty_names.local("bomb-0.bin", zeros, 8, zeros_crc, kBombSize);
    // All fifty records point at offset 0, where the local header says "bomb-0.bin". The first
    // record therefore fits and the second, "bomb-1.bin", is the one reported.
    for (int i = 0; i < 50; ++i)
        fifty_names.central("bomb-" + std::to_string(i) + ".bin", 8, zeros_crc, static_cast<uint32_t>(zeros.size()),
                            kBombSize, 0);
    RawZip one_name;  // the same with one name: fifty records at one offset
    one_name.local("bomb.bin", zeros, 8, zeros_crc, kBombSize);
    // Here the names agree with the local header, so the name check passes and the overlap of two
    // equal ranges is what stops the archive. Unlike two real entries of one name, these records
    // are not merged into the last one.
    for (int i = 0; i < 50; ++i) one_name.central("bomb.bin", 8, zeros_crc, static_cast<uint32_t>(zeros.size()), kBombSize, 0);
    // An entry whose local header and data lie inside the stored data of another.
    const std::string inner = local_header("inner.bin", 8, zeros_crc, static_cast<uint32_t>(zeros.size()), kBombSize) + zeros;
    RawZip nested;
    // The stored data of outer.bin is itself a complete local header with its compressed data, so
    // both central records point at something valid and only their ranges give them away.
    const uint32_t outer_at = nested.local("outer.bin", inner, 0, crc_of(inner), static_cast<uint32_t>(inner.size()));
    nested.central("outer.bin", 0, crc_of(inner), static_cast<uint32_t>(inner.size()), static_cast<uint32_t>(inner.size()),
                   outer_at);
    // The inner header begins right after the outer one: 30 fixed bytes and 9 for the name, which
    // makes offset 39 when the outer header is at 0.
    nested.central("inner.bin", 8, zeros_crc, static_cast<uint32_t>(zeros.size()), kBombSize,
                   outer_at + 30 + static_cast<uint32_t>(std::string("outer.bin").size()));
    RawZip longer_name;  // the local header's name is shorter than the directory's
    longer_name.local("a.txt", "a", 0, crc_of("a"), 1);
    // The five bytes of the local name match the start of this one, so comparing only the shorter
    // length would let the two pass as equal.
    longer_name.central("a.txt.exe", 0, crc_of("a"), 1, 1, 0);
    RawZip other_name;  // same length, other name
    other_name.local("a.txt", "a", 0, crc_of("a"), 1);
    other_name.central("b.txt", 0, crc_of("a"), 1, 1, 0);
    Entry into_directory;  // its data reaches into the central directory
    into_directory.name = "b.txt";
    into_directory.data = "bbbb";
    // The record claims 24 compressed bytes where 4 exist. The other 20 are bytes of the central
    // directory, still inside the file, so a check against the file's size alone would accept it.
    into_directory.csize_delta = 20;
    Entry moved;  // no local header at the recorded offset
    moved.name = "c.txt";
    moved.data = "c";
    // Three bytes past the true start there is no local header signature.
    moved.offset_delta = 3;
    Entry past_end;
    past_end.name = "c.txt";
    past_end.data = "c";
    past_end.csize_delta = 100000;
    Entry nul;
    // As a path this name would be cut to "ok.txt"; in an archive it is refused instead, and the
    // message shows the NUL in escaped form.
    nul.name = std::string("ok.txt\0../../x", 14);
    nul.data = "x";

    const struct {
        const char* label;
        std::string bytes;
        std::string detail;
    } rows[] = {
        {"one entry named fifty times", fifty_names.build(),
         "The local header of \"bomb-1.bin\" does not match its central directory record"},
        {"fifty records at one offset", one_name.build(),
         "Entries \"bomb.bin\" and \"bomb.bin\" overlap in the archive file (a possible zip bomb)"},
        {"an entry inside another", nested.build(),
         "Entries \"outer.bin\" and \"inner.bin\" overlap in the archive file (a possible zip bomb)"},
        {"local name of another length", longer_name.build(),
         "The local header of \"a.txt.exe\" does not match its central directory record"},
        {"local name of the same length", other_name.build(),
         "The local header of \"b.txt\" does not match its central directory record"},
        {"data reaching into the directory", Builder().file("a.txt", "a").add(into_directory).build(),
         "Entry \"b.txt\" overlaps the central directory (a possible zip bomb)"},
        {"no local header at the offset", Builder().file("a.txt", "a").add(moved).build(), "Invalid local file header"},
        {"data past the end of the file", Builder().file("a.txt", "a").add(past_end).build(),
         "Entry data lies outside the archive file"},
        {"a NUL in a name", Builder().file("a.txt", "a").add(nul).build(),
         "The name of an entry holds a NUL character: \"ok.txt\\0../../x\""},
    };
    // Keeps the sample honest: at most 110 KiB of archive stand for fifty times 100 MiB of output.
    ASSERT_LT(fifty_names.build().size(), 110u * 1024);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        TempDir tmp;
        const std::string zip = tmp.write("in.zip", r.bytes).string();
        const fs::path out = tmp.path() / "out";
        EXPECT_EQ(unzip_error(zip, out.string()), "Failed to read zip archive " + debug_str(zip) + ": invalid Zip archive: " + r.detail);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(ZipFailures, DamagedEntryDataFailsTheCopyAndLeavesNothing) {
    const std::string text(4000, 'z');
    // Cut in half, the stream starts out valid and decodes for a while, then stops before its end
    // marker. The case below declares the full 104000 bytes, so the shortfall is noticed.
    std::string cut_stream = ziptest::raw_deflate(text + std::string(100000, 'y'));
    cut_stream.resize(cut_stream.size() / 2);
    // The first three bits are all ones: a final block of type 3, which Deflate does not have.
    std::string garbage_stream = "\xff\xff\xff\xff\xff\xff\xff\xff";

    struct Case {
        const char* label;
        Entry entry;
        std::string detail;
    };
    std::vector<Case> cases;
    // A stored entry and a compressed one may take different paths through the reader, and both
    // have to compare the checksum.
    for (uint16_t method : {0, 8}) {
        Entry e;
        e.name = "f.txt";
        e.data = text;
        e.method = method;
        e.bad_crc = true;
        cases.push_back({method == 0 ? "stored crc" : "deflate crc", e, "Invalid checksum (kind: invalid data)"});
    }
    {
        Entry e;
        e.name = "f.txt";
        e.data = text + std::string(100000, 'y');
        e.method = 8;
        e.packed = cut_stream;
        cases.push_back({"deflate cut short", e,
                         "Compressed data ended before the declared size (kind: unexpected end of file)"});
    }
    {
        Entry e;
        e.name = "f.txt";
        e.data = text;
        e.method = 8;
        e.packed = garbage_stream;
        cases.push_back({"deflate garbage", e, "invalid block type (kind: invalid data)"});
    }
    {
        Entry e;
        e.name = "f.txt";
        e.data = text;
        e.size_delta = 10;  // stored data is 10 bytes shorter than declared
        cases.push_back({"stored short", e, "Compressed data ended before the declared size (kind: unexpected end of file)"});
    }
    // These methods are Deflate64, bzip2, LZMA and Zstandard. The empty detail means that only the
    // start of the message is checked, since the rest comes from the respective decoder.
    for (uint16_t method : {9, 12, 14, 93}) {
        Entry e;
        e.name = "f.txt";
        e.data = text;
        e.method = method;
        e.packed = garbage_stream;
        cases.push_back({"garbage", e, ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " method " + std::to_string(c.entry.method));
        TempDir tmp;
        const std::string zip = write_zip(tmp, Builder().file("ok.txt", "fine").add(c.entry));
        const std::string out = (tmp.path() / "out").string();
        const std::string prefix = "Failed to copy file " + debug_str(out + "/f.txt") + ": ";
        // The good entry ok.txt comes first in the archive, so the run has something to take back
        // in each case.
        const std::string err = unzip_error(zip, out);
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
        if (!c.detail.empty()) {
            EXPECT_EQ(err, prefix + c.detail);
        }
        // Neither the entry before nor what was decoded of the damaged one stays.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(ZipFailures, NothingAfterTheFailingEntryIsWrittenAmongManyEntries) {
    // Many entries are decoded ahead in parallel; only those before the failing
    // one may reach the disk.
    Builder b;
    for (int i = 0; i < 200; ++i) {
        Entry e;
        e.name = "f" + std::to_string(i) + ".txt";
        // Length, letter and number all depend on i, so content written under the wrong name would
        // be noticed. For i = 10 this gives 1000 + 370 = 1370 times 'k', followed by "10".
        e.data = std::string(1000 + i * 37, static_cast<char>('a' + i % 26)) + std::to_string(i);
        // Every third entry is stored and the others are compressed. The failing entry 150 is
        // divisible by 3, so it is a stored one.
        e.method = i % 3 == 0 ? 0 : 8;
        e.bad_crc = i == 150;
        b.add(e);
    }
    TempDir tmp;
    const std::string zip = write_zip(tmp, b);
    const fs::path out = tmp.path() / "out";
    // One old file on each side of the failing entry: f10 is reached before it, f180 would come
    // after it.
    tmp.write("out/f10.txt", "old 10");
    tmp.write("out/f180.txt", "old 180");
    EXPECT_EQ(unzip_error(zip, out.string()), "Failed to copy file " + debug_str(out.string() + "/f150.txt") +
                                                  ": Invalid checksum (kind: invalid data)");
    // The files the run made are gone; of the two that were there, the one
    // before the failing entry was replaced, the one after it never touched.
    EXPECT_EQ(tree(out), (std::vector<std::string>{"f10.txt=" + std::string(1370, 'k') + "10", "f180.txt=old 180"}));
}

TEST(ZipFailures, FileEntryWithoutOrdinaryNameOrBlockedParent) {
    TempDir tmp;
    const std::string out = (tmp.path() / "out").string();
    // The name ".." has no ordinary component and becomes empty, so the target is the output
    // folder itself with a slash at the end, and opening that as a file fails with EISDIR (21).
    const std::string dotdot = write_zip(tmp, Builder().file("..", "x"), "dotdot.zip");
    EXPECT_EQ(unzip_error(dotdot, out),
              "Failed to create file " + debug_str(out + "/") + ": Is a directory (os error 21, kind: is a directory)");

    // A regular file stands where the next archive needs a folder. The message names the entry's
    // whole parent path, out/a/b, and not the component that is in the way.
    tmp.write("out/a", "a file");
    const std::string nested = write_zip(tmp, Builder().file("a/b/c.txt", "x"), "nested.zip");
    EXPECT_EQ(unzip_error(nested, out), "Failed to create directory " + debug_str(out + "/a/b") +
                                            ": Not a directory (os error 20, kind: not a directory)");
}

TEST(ZipFailures, LimitsRefuseBeforeAnyWrite) {
    TempDir tmp;
    const std::string zip =
        write_zip(tmp, Builder().file("a.txt", std::string(600, 'a'), 8).file("b.txt", std::string(500, 'b')));
    const std::string out = (tmp.path() / "out").string();
    const std::string prefix = "Failed to read zip archive " + debug_str(zip) + ": unsupported Zip archive: ";

    UnzipLimits few;
    few.max_entries = 1;
    EXPECT_EQ(unzip_error(zip, out, few), prefix + "The archive holds 2 entries, more than the limit of 1");
    UnzipLimits small;
    // The entries declare 600 + 500 = 1100 bytes, one more than this limit. The compressed entry
    // counts with its unpacked size.
    small.max_total_bytes = 1099;
    EXPECT_EQ(unzip_error(zip, out, small), prefix + "The entries unpack to 1100 bytes, more than the limit of 1099");
    EXPECT_FALSE(fs::exists(out));

    // Both limits are inclusive: an archive that reaches them exactly is unpacked.
    UnzipLimits exact;
    exact.max_entries = 2;
    exact.max_total_bytes = 1100;
    EXPECT_EQ(unzip_error(zip, out, exact), "<no error>");
}

}  // namespace
