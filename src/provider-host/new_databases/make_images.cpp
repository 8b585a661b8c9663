// Build step: migrates a new library store and a new task journal in memory,
// through the stores' own opening code, and writes their bytes as the C++
// source that defines built_bdl_store_image() and built_task_journal_image().
//
//   qor_make_new_database_images <out.cpp>
//
// The file is written beside its name and renamed over it (through the
// file-system door), so an interrupted build never leaves half of it.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "provider-host/new_databases/roots.h"
#include "support/fs/beneath_root.h"

namespace {

// `bytes` as a string literal, 64 bytes to a line. Every byte that is not a
// plain printable character is a three-digit octal escape, which no
// following character can extend.
void write_literal(std::string& out, std::string_view bytes) {
  static constexpr std::size_t kPerLine = 64;
  for (std::size_t at = 0; at < bytes.size(); at += kPerLine) {
    out += "    \"";
    for (char c : bytes.substr(at, kPerLine)) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\' && c != '?') {
        out += c;
      } else {
        out += '\\';
        out += static_cast<char>('0' + ((b >> 6) & 7));
        out += static_cast<char>('0' + ((b >> 3) & 7));
        out += static_cast<char>('0' + (b & 7));
      }
    }
    out += "\"\n";
  }
}

void write_function(std::string& out, const char* name, std::string_view bytes) {
  out += "namespace {\nconstexpr char k_";
  out += name;
  out += "[] =\n";
  write_literal(out, bytes);
  out += "    ;\n}  // namespace\n\nstd::string_view ";
  out += name;
  out += "() { return std::string_view(k_";
  out += name;
  out += ", ";
  out += std::to_string(bytes.size());
  out += "); }\n\n";
}

int fail(const std::string& text) {
  std::fprintf(stderr, "qor_make_new_database_images: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: qor_make_new_database_images <out.cpp>");
  auto store = qor::bdl::new_bdl_store_image();
  if (!store) return fail("library store: " + store.error().message());
  auto journal = qor::orchestrator::new_task_journal_image();
  if (!journal) return fail("task journal: " + journal.error().message());

  std::string out =
      "// Made by qor_make_new_database_images while building; not for editing.\n"
      "#include \"provider-host/new_databases/new_database_images.h\"\n\n"
      "namespace qor::host {\n\n";
  write_function(out, "built_bdl_store_image", *store);
  write_function(out, "built_task_journal_image", *journal);
  out += "}  // namespace qor::host\n";

  // The output's folder is the build tree's, named by the build; the file
  // is written there as a fresh file that takes its name when complete.
  const std::vector<std::string> args(argv, argv + argc);
  const auto output = qor::support::ConfigurationReader::argument_at(args, 1);
  const std::filesystem::path path(output->text());
  const qor::support::RootName folder = qor::host::new_databases::output_folder_named_by_build(
      qor::support::ConfigurationReader::folder_holding(*output));
  auto root = qor::support::open_or_make_root(folder);
  if (!root) return fail("cannot open " + folder.string() + ": " + root.error().message);
  if (auto written = root->write_file(path.filename().string(), out, 0644, false); !written)
    return fail("cannot write " + path.string() + ": " + written.error().message);
  return 0;
}
