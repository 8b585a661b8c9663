#include "acquisition/terms/pdf_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "acquisition/terms/pdf_reader/pdf_reader.h"
#include "tests/support/pdf_craft.h"
#include "tests/support/temp_dir.h"

namespace qor::acquisition::pdf_text_test {
namespace {

using namespace std::chrono_literals;
using test_support::craft_text_pdf;

const CancelTest kNever = [] { return false; };
const CancelTest kAlways = [] { return true; };

// The real extractor, run by the stand-in program without a mode; or the
// stand-in in one of its modes.
PdfTextProgram standin(std::vector<std::string> args = {}) {
  const char* bin = std::getenv("QOR_BIN_DIR");
  return PdfTextProgram{std::string(bin ? bin : "bin") + "/qor-terms-text-standin", "qor-terms-text-standin",
                        std::move(args)};
}

// `n` pages, page i reading "Page <i>".
std::string numbered_pages(int n) {
  std::vector<std::string> pages;
  for (int i = 1; i <= n; ++i) pages.push_back("Page " + std::to_string(i));
  return craft_text_pdf(pages);
}

// Lines of 100 "x" in a small font, at least `bytes` bytes of text on fewer
// than 128 pages.
std::string pdf_with_text_of(std::size_t bytes) {
  std::string text;
  // Appended in place: g++ 12 at -O1 takes the moved temporary of
  // `std::string(99, 'x') + "\n"` for an out-of-bounds copy (-Warray-bounds).
  while (text.size() < bytes) text.append(99, 'x').push_back('\n');
  text.pop_back();
  return craft_text_pdf({text}, {.font_size = 1});
}

TEST(TermsTextSink, LimitAndCancellationTests) {
  std::atomic<int> calls{0};
  TermsTextSink sink([&] {
    ++calls;
    return false;
  });
  EXPECT_TRUE(sink.write("a"));
  EXPECT_EQ(calls, 1);  // at the first write
  EXPECT_TRUE(sink.write(std::string(4094, 'b')));
  EXPECT_EQ(calls, 1);  // 4,095 bytes: not yet the next test position
  EXPECT_TRUE(sink.write("c"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sink.write("d"));  // the text had reached 4,096
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(sink.write(std::string(TERMS_MAX_TEXT_BYTES - sink.text().size(), 'e')));
  EXPECT_EQ(sink.text().size(), 2'097'152u);
  EXPECT_FALSE(sink.problem());
  EXPECT_FALSE(sink.write("f"));
  EXPECT_EQ(sink.problem(), "text_limit");
  EXPECT_EQ(sink.text().size(), 2'097'152u);

  TermsTextSink cancelled(kAlways);
  EXPECT_FALSE(cancelled.write("a"));
  EXPECT_EQ(cancelled.problem(), "cancelled");
  EXPECT_EQ(cancelled.text(), "");
}

TEST(TermsPdfText, ExtractsPagesInOrderInTheChildAsInProcess) {
  const std::string pdf = craft_text_pdf({"Hello (world)\nSecond line", "Page two"});
  const auto child = extract_terms_pdf_text(pdf, kNever, standin());
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(*child, "Hello (world)\nSecond line\n\fPage two\n\f");
  EXPECT_EQ(extract_terms_pdf_text_in_process(pdf, kNever), child);
}

TEST(TermsPdfText, ProblemsByTable) {
  const std::string text_pdf = craft_text_pdf({"Some text"});
  // Cancelled at the first write of text, well before its end.
  std::atomic<int> sink_calls{0};
  const CancelTest mid_text = [&] { return ++sink_calls > 3; };
  struct Case {
    const char* what;
    std::string pdf;
    CancelTest cancel;
    PdfTextResult result;
  };
  const Case cases[] = {
      {"four bytes", "%PDF", kNever, std::unexpected("not_pdf")},
      {"lower-case signature", "%pdf-1.4", kNever, std::unexpected("not_pdf")},
      {"no PDF, cancelled", "<html>", kAlways, std::unexpected("not_pdf")},
      {"garbage", "%PDF-1.4 garbage", kNever, std::unexpected("malformed_pdf")},
      {"cancelled first", text_pdf, kAlways, std::unexpected("cancelled")},
      {"encrypted", craft_text_pdf({"Secret"}, {.encrypted = true}), kNever, std::unexpected("encrypted_pdf")},
      {"129 pages", numbered_pages(129), kNever, std::unexpected("page_limit")},
      {"no text layer", craft_text_pdf({"ignored"}, {.no_text = true}), kNever, std::unexpected("no_text_layer")},
      {"spaces and line feeds", craft_text_pdf({"   \n \n", " "}), kNever, std::unexpected("no_text_layer")},
      {"over 2 MiB", pdf_with_text_of(TERMS_MAX_TEXT_BYTES * 3 / 2), kNever, std::unexpected("text_limit")},
      {"cancelled mid-text", pdf_with_text_of(64 * 1024), mid_text, std::unexpected("cancelled")},
  };
  for (const auto& c : cases) {
    sink_calls = 0;
    EXPECT_EQ(extract_terms_pdf_text(c.pdf, c.cancel, standin()), c.result) << c.what;
  }
  // In this process the calls are counted exactly: once before reading, at
  // the first write, at 4,096 bytes, and at 8,192 bytes, which stops it.
  sink_calls = 0;
  EXPECT_EQ(extract_terms_pdf_text_in_process(pdf_with_text_of(64 * 1024), mid_text), std::unexpected("cancelled"));
  EXPECT_EQ(sink_calls.load(), 4);
}

TEST(TermsPdfText, HundredTwentyEightPagesAreRead) {
  const auto text = extract_terms_pdf_text(numbered_pages(128), kNever, standin());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->starts_with("Page 1\n\fPage 2\n\f"));
  EXPECT_TRUE(text->ends_with("\fPage 128\n\f"));
}

TEST(TermsPdfText, StandInsThatMisbehaveLeaveThisProcessUp) {
  const std::string pdf = craft_text_pdf({"Some text"});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    CancelTest cancel;
    PdfTextResult result;
  };
  std::atomic<int> hang_calls{0};
  const CancelTest after_a_while = [&] { return ++hang_calls > 10; };
  const Case cases[] = {
      {"crash", {"crash"}, kNever, std::unexpected("malformed_pdf")},
      {"hang", {"hang"}, after_a_while, std::unexpected("cancelled")},
      {"endless", {"endless"}, kNever, std::unexpected("text_limit")},
      {"exactly 2 MiB", {"text", "2097152"}, kNever, std::string(TERMS_MAX_TEXT_BYTES, 'a')},
      {"one byte more", {"text", "2097153"}, kNever, std::unexpected("text_limit")},
      {"unknown frame", {"badframe"}, kNever, std::unexpected("malformed_pdf")},
      {"odd exit", {"exit", "3"}, kNever, std::unexpected("malformed_pdf")},
      {"missing program", {}, kNever, std::unexpected("malformed_pdf")},
  };
  for (const auto& c : cases) {
    PdfTextProgram program = standin(c.args);
    if (std::string_view(c.what) == "missing program") program.path = "/nonexistent/extractor";
    EXPECT_EQ(extract_terms_pdf_text(pdf, c.cancel, program), c.result) << c.what;
  }
}

// The extractor is the program installed beside the running one, named by
// an absolute path: never a name looked up along PATH.
TEST(TermsPdfText, DefaultExtractorIsTheProgramBesideThisOne) {
  const PdfTextProgram program;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(program.path, (self.parent_path() / "qor_terms_pdf_text").string());
  EXPECT_EQ(program.arg0, "qor_terms_pdf_text");
}

}  // namespace
}  // namespace qor::acquisition
