// The embedded UI table: the build's generator on a fixture folder, the lookup
// order with its fallbacks, media types and broken data.
#include "shell/ui_files.h"
#include "support/test_support.h"
#include "thelib/shell.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace dalvern::shell::generated {
// Defined in the source that the build generates from the fixture folder. The declaration has to
// stand outside the unnamed namespace, or it would name another function that nobody defines.
const ui_files::Table& fixture_ui_table();
}

namespace {

using namespace dalvern::shell;

const ui_files::Table& fixture() { return generated::fixture_ui_table(); }

// The original that a served file is compared with. A file that can't be opened gives an empty
// text, not an error.
std::string fixture_file(const std::string& rel) {
    std::ifstream in(std::string(MV_UI_FIXTURE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The request, the key of the entry that must answer it, and the media type.
struct ServeCase {
    const char* request;
    const char* key;
    const char* mime;
};

// Quoted, so that the empty request is visible in the output of a failing test.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << '"' << c.request << '"'; }

class ServeTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeTest, AnswersTheFileOfTheLookupOrder) {
    const ServeCase& c = GetParam();
    auto served = ui_files::serve(fixture(), c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime, c.mime);
    // The key tells which file the bytes must come from; its leading "/" is cut to get the path
    // below the fixture folder.
    EXPECT_EQ(served->bytes, fixture_file(std::string(c.key).substr(1)));
}

// The lookup goes from the path itself to path + ".html", path + "/index.html" and at last the
// start page. "/guide" has neither a file nor "/guide.html", so "/guide/index.html" answers;
// "/settings" fails all three and gets "/index.html".
INSTANTIATE_TEST_SUITE_P(
    Requests, ServeTest,
    ::testing::Values(
        ServeCase{"/", "/index.html", "text/html"},
        ServeCase{"", "/index.html", "text/html"},
        ServeCase{"/index.html", "/index.html", "text/html"},
        // Routes of the single-page UI are no files: the start page answers.
        ServeCase{"/settings", "/index.html", "text/html"},
        ServeCase{"/tasks", "/index.html", "text/html"},
        ServeCase{"/no/such/file", "/index.html", "text/html"},
        // Keys are case-sensitive; the last fallback still answers.
        ServeCase{"/INDEX.HTML", "/index.html", "text/html"},
        ServeCase{"/assets/index-Ab1_x.js", "/assets/index-Ab1_x.js", "text/javascript"},
        ServeCase{"/assets/index-Zz9.css", "/assets/index-Zz9.css", "text/css"},
        ServeCase{"/icon.png", "/icon.png", "image/png"},
        ServeCase{"/manifest.json", "/manifest.json", "application/json"},
        // Percent escapes are decoded before the lookup.
        ServeCase{"/basic%2Ecss", "/basic.css", "text/css"},
        ServeCase{"/assets%2findex-Ab1_x.js", "/assets/index-Ab1_x.js", "text/javascript"},
        // One trailing "/" is dropped.
        ServeCase{"/basic.css/", "/basic.css", "text/css"},
        // A path without a file tries ".html", then "/index.html".
        ServeCase{"/about", "/about.html", "text/html"},
        ServeCase{"/guide", "/guide/index.html", "text/html"},
        ServeCase{"/guide/", "/guide/index.html", "text/html"},
        // Two trailing slashes: only one is dropped, so no key fits but the start page.
        ServeCase{"/basic.css//", "/index.html", "text/html"}));

TEST(UiFilesTable, EntriesAreSortedAndMapsAreNeverEmbedded) {
    auto entries = ui_files::entries(fixture());
    ASSERT_EQ(entries.size(), 8u);
    // Strictly less, so this rules out a key that occurs twice as well as a wrong order.
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(std::string(entries[i - 1]->key), std::string(entries[i]->key));
    // get looks for the exact key without fallbacks; serve would answer this path with the start
    // page.
    EXPECT_FALSE(ui_files::get(fixture(), "/index.html.map").has_value());
    // Stored data is a compressed stream, not the file itself.
    for (const auto* e : entries) EXPECT_NE(std::string(reinterpret_cast<const char*>(e->data), e->size),
                                            fixture_file(std::string(e->key).substr(1)));
}

// Computes the hash of the one script of the start page independently and compares it with the
// table's, in the quoted form that a Content-Security-Policy takes.
TEST(UiFilesTable, ScriptHashesAreTheSha256OfEachScript) {
    std::string js = fixture_file("assets/index-Ab1_x.js");
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(js.data(), js.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    // Adds a closing zero byte, so the buffer can be read as text.
    EVP_EncodeBlock(b64, digest, 32);
    auto hashes = ui_files::script_hashes_for(fixture(), "/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
    // 32 bytes make 44 base64 characters; with 'sha256- in front (8) and the closing quote that is
    // 53.
    EXPECT_EQ(hashes[0].size(), 53u);
}

// Builds a table by hand with two broken entries and one good one, borrowing the compressed data
// of the fixture's start page.
TEST(UiFilesTable, DataThatDoesNotDecodeCountsAsMissing) {
    static const unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0x00, 0x13};
    auto index = ui_files::get(fixture(), "/index.html");
    ASSERT_TRUE(index.has_value());
    // The entry points to the stored stream, which get does not hand out: it answers the decoded
    // bytes.
    const ui_files::Entry* good = nullptr;
    for (const auto* e : ui_files::entries(fixture()))
        if (std::string(e->key) == "/index.html") good = e;
    ASSERT_NE(good, nullptr);
    // A truncated stream is as broken as garbage.
    const ui_files::Entry entries[] = {
        {"/a.js", kGarbage, sizeof kGarbage},
        {"/b.js", good->data, good->size - 1},
        {"/index.html", good->data, good->size},
    };
    ui_files::Table table{entries, 3, nullptr, 0};
    EXPECT_FALSE(ui_files::get(table, "/a.js").has_value());
    EXPECT_FALSE(ui_files::get(table, "/b.js").has_value());
    // The path has an entry, but as it can't be decoded the lookup goes on as if there were none
    // and ends at the start page.
    auto served = ui_files::serve(table, "/a.js");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->bytes, *index);

    // A count of 2 leaves out the third entry, "/index.html". Without a start page the last
    // fallback fails too and there is no answer.
    ui_files::Table without_start_page{entries, 2, nullptr, 0};
    EXPECT_FALSE(ui_files::serve(without_start_page, "/").has_value());
}

// Script and style names are decided by extension, whatever the content looks like. Otherwise a
// known signature wins over the extension, as for "/logo.bin"; then the extension, in any case,
// decides; and what is left is plain binary data.
TEST(UiFilesMime, ContentSignatureThenExtension) {
    // The eight-byte PNG signature, followed by data that is no image: the start alone decides.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    struct Case {
        const char* key;
        std::string bytes;
        const char* mime;
    } cases[] = {
        {"/x.js", "<!doctype html>", "text/javascript"},  // a script stays a script
        {"/x.mjs", "export {}", "text/javascript"},
        {"/x.css", "body{}", "text/css"},
        {"/logo", png, "image/png"},
        {"/logo.bin", png, "image/png"},
        {"/photo.png", "not really a png", "image/png"},
        {"/page", "  <!DOCTYPE html><html>", "text/html"},
        {"/page.HTML", "x", "text/html"},
        {"/font.woff2", "wOF2....", "font/woff2"},
        {"/data.bin", "\x01\x02", "application/octet-stream"},
        {"/image.svg", "<svg/>", "image/svg+xml"},
    };
    for (const auto& c : cases) EXPECT_EQ(ui_files::mime_type(c.key, c.bytes), c.mime) << c.key;
}

// Escapes are decoded to bytes first and the result is then made valid UTF-8: C3 A9 stays a
// letter, while a lone FF becomes U+FFFD. A "%" without two hex digits behind it is kept as it
// stands.
TEST(UiFilesPercentDecode, DecodesEscapesAndReplacesInvalidUtf8) {
    EXPECT_EQ(ui_files::percent_decode("/a%20b%2Fc"), "/a b/c");
    EXPECT_EQ(ui_files::percent_decode("/caf%C3%A9"), "/caf\xc3\xa9");
    EXPECT_EQ(ui_files::percent_decode("/bad%FF"), "/bad\xef\xbf\xbd");
    EXPECT_EQ(ui_files::percent_decode("/100%"), "/100%");
    EXPECT_EQ(ui_files::percent_decode("/x%4"), "/x%4");
    EXPECT_EQ(ui_files::percent_decode("/x%zz"), "/x%zz");
}

// Runs the real generator as a program on a small folder and reads the source it writes.
TEST(UiFilesGenerator, EmbedsEveryFileButSourceMaps) {
    mvtest::TempDir dir;
    dir.write("dist/index.html", "<!doctype html><p>hi</p>");
    dir.write("dist/assets/app.js", "console.log(1)");
    dir.write("dist/assets/app.js.map", "{}");
    std::string out = (dir.path() / "table.cpp").string();
    auto run = dalvern::thelib::shell::run_program(MV_EMBED_UI, {"table", (dir.path() / "dist").string(), out, "t"});
    ASSERT_TRUE(run.success()) << run.stderr_text;
    // rfind from position 0 is a test of how the text starts. The map is not counted: three files
    // were written, two are embedded.
    EXPECT_EQ(run.stdout_text.rfind("mv-embed-ui: 2 files", 0), 0u) << run.stdout_text;
    std::string text = mvtest::read_file(out);
    // The data is numbered in key order, and "/assets/app.js" sorts before "/index.html".
    EXPECT_NE(text.find("{\"/assets/app.js\", kData0"), std::string::npos);
    EXPECT_NE(text.find("{\"/index.html\", kData1"), std::string::npos);
    EXPECT_EQ(text.find(".map"), std::string::npos);

    // A missing folder must end in an error, not in an empty table, so that the build stops.
    auto empty = dalvern::thelib::shell::run_program(MV_EMBED_UI, {"table", (dir.path() / "none").string(), out, "t"});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_NE(empty.stderr_text.find("not a folder"), std::string::npos);
}

}  // namespace
