/*
 * Checks the step that turns a folder of interface files into a table of compressed entries.
 * Packing gives every file a path, a content type and a Brotli stream, and HTML files also get the
 * hashes of their inline code; embed_folder then writes the table out as C++ source. The
 * round-trip test feeds the packed entries to the program's own decompress, so packer and reader
 * are held to the same format. Tests that touch files build their own temporary folder.
 */
#include "asset_embedder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/embedded_assets.h"
#include "support/temp_dir.h"

using tolvarin::app::decompress;
using tolvarin::app::EmbeddedAsset;
using tolvarin::embed::inline_hashes;
using tolvarin::embed::mime_type_for;
using tolvarin::embed::pack_folder;
using tolvarin::test::TempDir;
using tolvarin::test::write_file;

namespace {

// The length is given because the signature contains zero bytes, at which a plain literal would be
// cut off. It adds up to 8 signature bytes, 4 length bytes and the 4 letters of the chunk name.
const std::string kPngHead("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Borrows the packed data, so the packed asset has to outlive the result. The hash lists stay
// empty because unpacking does not depend on them.
EmbeddedAsset view_of(const tolvarin::embed::PackedAsset& a) {
  return {a.path, a.mime_type, a.brotli, a.size, {}, {}};
}

TEST(AssetEmbedder, PackedFolderUnpacksToEveryFileWithItsTypeAndPath) {
  TempDir dir;
  std::string all_bytes;
  // Every byte value occurs once, zero and line endings included, so a text-mode read or a string
  // cut at zero would show up.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::string page = "<!doctype html><html lang=\"fr\"><body><div id=\"root\"></div></body></html>";
  const std::string script(20000, 'a');
  std::filesystem::create_directories(dir / "assets");
  std::filesystem::create_directories(dir / "fonts" / "deep");
  write_file(dir / "index.html", page);
  write_file(dir / "assets" / "index-1a2B.js", script);
  // PNG content under an .ico name: the expected type follows the content.
  write_file(dir / "favicon.ico", kPngHead + "rest of the image");
  // The upper-case extension must survive in the stored path even though type lookup ignores case.
  // The explicit length 6 keeps the zero bytes of the font header.
  write_file(dir / "fonts" / "deep" / "Face.TTF", std::string("\0\1\0\0\0\x10", 6) + all_bytes);
  write_file(dir / "blob.bin", all_bytes);
  // An empty file still gets an entry, with size 0 and a stream that unpacks to nothing.
  write_file(dir / "empty.txt", "");

  auto packed = pack_folder(dir.path());
  ASSERT_TRUE(packed) << packed.error();

  struct Expected {
    std::string path;
    std::string mime;
    std::string bytes;
  };
  // Listed in path order, because the loop below pairs entries by index; the order in which the
  // files were written above is different.
  const std::vector<Expected> expected{
      {"/assets/index-1a2B.js", "text/javascript", script},
      {"/blob.bin", "application/octet-stream", all_bytes},
      {"/empty.txt", "text/plain", ""},
      {"/favicon.ico", "image/png", kPngHead + "rest of the image"},
      {"/fonts/deep/Face.TTF", "application/font-sfnt", std::string("\0\1\0\0\0\x10", 6) + all_bytes},
      {"/index.html", "text/html", page},
  };
  ASSERT_EQ(packed->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = (*packed)[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(got.path, expected[i].path) << "sorted by path";
    EXPECT_EQ(got.mime_type, expected[i].mime);
    EXPECT_EQ(got.size, expected[i].bytes.size());
    auto unpacked = decompress(view_of(got));
    // Fatal, since the next line reads the unpacked bytes.
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(*unpacked, expected[i].bytes);
  }
  // Entry 0 is the script of 20000 equal letters; storing it uncompressed would exceed the bound
  // by far.
  EXPECT_LT((*packed)[0].brotli.size(), 100u) << "a repetitive script is stored compressed";
}

// A recognised signature outranks the extension, the extension is matched without regard to case,
// and a file known by neither becomes application/octet-stream.
TEST(AssetEmbedder, ContentTypeComesFromSignatureThenExtension) {
  struct Case {
    std::string path;
    std::string content;
    std::string mime;
  };
  // The same name "/favicon.ico" yields image/png or image/x-icon depending on its first bytes.
  // The reverse also holds: "/fonts/q.ttf" with plain text inside is still typed as a font,
  // because no signature matches and the extension decides.
  const std::vector<Case> cases{
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/index-CF0tUG8u.js", "export {};", "text/javascript"},
      {"/assets/chunk.MJS", "export {};", "text/javascript"},
      {"/assets/index.css", "body{}", "text/css"},
      {"/favicon.ico", kPngHead, "image/png"},
      {"/favicon.ico", std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"/logo.bin", kPngHead, "image/png"},
      {"/fonts/q.ttf", std::string("\0\1\0\0\0\x0f", 6), "application/font-sfnt"},
      {"/fonts/q.ttf", "not a font", "application/font-sfnt"},
      {"/fonts/q.otf", "OTTO\0\x0a", "application/font-sfnt"},
      {"/fonts/q.woff2", "wOF2\0\1", "font/woff2"},
      {"/photo.webp", "RIFF\x10\0\0\0WEBPVP8 ", "image/webp"},
      {"/icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"/module.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"/LICENSE", "MIT", "application/octet-stream"},
      {"/data.xyz", "plain", "application/octet-stream"},
      {"/.hidden", "x", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_type_for(c.path, c.content), c.mime) << c.path;
  }
}

TEST(AssetEmbedder, HashesInlineScriptsAndStylesButNotExternalOrCommentedOnes) {
  // Each piece tests one scanning rule. The ">" inside the quoted attribute does not end the tag,
  // and tag names match in any case but only as a whole, so "<scripts>" is ignored. The split
  // "</scr" in the string does not close the script, whereas "</script >" with its blank does.
  const std::string html =
      "<!doctype html><html><head>"
      "<!-- <script>ignored()</script> -->"
      "<script type=\"module\" crossorigin src=\"/assets/index.js\"></script>"
      "<link rel=\"stylesheet\" crossorigin href=\"/assets/index.css\">"
      "<SCRIPT data-note='a>b'>alert('Hello, world.');</SCRIPT>"
      "<style media=\"screen\">body{margin:0}</style>"
      "<script>var b = \"</scr\" + \"ipt\";</script >"
      "<scripts>not an element we know</scripts>"
      "</head><body><div id=\"root\"></div></body></html>";
  // The hashes come in document order, one for each inline block, already in the quoted form a
  // Content-Security-Policy expects. They cover the exact text between the tags, so a single
  // changed blank gives another value.
  auto hashes = inline_hashes(html);
  EXPECT_EQ(hashes.scripts, (std::vector<std::string>{"'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='",
                                                      "'sha256-qfdfZ0GLVVIG/VB7Ptq45acRbP4BjY+o+B9VG37F634='"}));
  EXPECT_EQ(hashes.styles, (std::vector<std::string>{"'sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc='"}));

  // A page whose only script is loaded by src has no inline code, and both lists must be empty.
  auto page_document = inline_hashes(
      "<!doctype html><html lang=\"fr\"><head><meta charset=\"UTF-8\" />"
      "<script type=\"module\" crossorigin src=\"/assets/index-CF0tUG8u.js\"></script></head>"
      "<body><div id=\"root\"></div></body></html>");
  EXPECT_TRUE(page_document.scripts.empty());
  EXPECT_TRUE(page_document.styles.empty());
}

TEST(AssetEmbedder, PackedHtmlCarriesItsInlineHashes) {
  TempDir dir;
  write_file(dir / "index.html", "<html><head><script>alert('Hello, world.');</script></head></html>");
  // The same markup in a text file: the file type, not the content, decides whether hashes are
  // collected.
  write_file(dir / "note.txt", "<script>alert('Hello, world.');</script>");
  auto packed = pack_folder(dir.path());
  ASSERT_TRUE(packed) << packed.error();
  ASSERT_EQ(packed->size(), 2u);
  EXPECT_EQ((*packed)[0].script_hashes,
            (std::vector<std::string>{"'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='"}));
  EXPECT_TRUE((*packed)[1].script_hashes.empty()) << "only HTML files carry hashes";
}

TEST(AssetEmbedder, MissingFolderIsAnErrorAndWritesNothing) {
  TempDir dir;
  // The "generated" folder does not exist either, so the last check also covers a table left
  // behind by a failed run.
  auto out = dir / "generated" / "table.cpp";
  auto done = tolvarin::embed::embed_folder(dir / "dist", out);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("not a folder"), std::string::npos) << done.error();
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(AssetEmbedder, WritesTheTableSourceIntoANewFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dist");
  write_file(dir / "dist" / "index.html", "<html></html>");
  // The parent folder is missing on purpose of this test: embed_folder has to create it.
  auto out = dir / "generated" / "table.cpp";
  auto done = tolvarin::embed::embed_folder(dir / "dist", out);
  ASSERT_TRUE(done) << done.error();
  auto source = tolvarin::test::read_file(out);
  EXPECT_NE(source.find("embedded_assets()"), std::string::npos);
  // The path is written as a string_view literal with its leading slash, the form in which lookups
  // name a file.
  EXPECT_NE(source.find("\"/index.html\"sv"), std::string::npos);
  // No file with the added ".tmp" ending may remain beside the finished source.
  EXPECT_FALSE(std::filesystem::exists(out.string() + ".tmp"));
}

}  // namespace
