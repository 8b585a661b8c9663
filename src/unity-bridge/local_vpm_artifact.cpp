#include "unity-bridge/local_vpm_artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <system_error>

#include "support/digest.h"
#include "support/utf8.h"
#include "support/zip_writer.h"

namespace qor::bridge {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t ARTIFACT_CHUNK = 65536;

IoError artifact_error(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }
IoError artifact_exists(std::string message) { return IoError{IoErrorKind::already_exists, EEXIST, std::move(message)}; }

bool valid_artifact_identity(std::string_view text) {
  if (text.empty() || text.size() > VPM_ARTIFACT_IDENTITY_MAX_BYTES || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool path_present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether `path` is a folder; links and special files refused.
std::expected<bool, IoError> package_entry_is_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno("inspect", path, errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(artifact_error(IoErrorKind::invalid_data, "package contains a symlink"));
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode))
    return std::unexpected(artifact_error(IoErrorKind::invalid_data, "package contains a special file"));
  return false;
}

// Hands the content of the regular file `path` to `sink` chunk by chunk.
std::expected<void, IoError> stream_package_file(const fs::path& path,
                                                 const std::function<std::expected<void, IoError>(std::string_view)>& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(artifact_error(IoErrorKind::invalid_data, "package contains a symlink"));
    return std::unexpected(io_error_from_errno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(artifact_error(IoErrorKind::invalid_data, "package contains a special file"));
  }
  auto read = read_all_chunks(fd, path, ARTIFACT_CHUNK, sink);
  ::close(fd);
  return read;
}

std::expected<void, IoError> copy_package_file(const fs::path& source, const fs::path& target) {
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return std::unexpected(io_error_from_errno("open", target, errno));
  auto copied = stream_package_file(source, [&](std::string_view block) { return write_all(out, block, target); });
  if (!copied) {
    ::close(out);
    return copied;
  }
  if (::close(out) != 0) return std::unexpected(io_error_from_errno("close", target, errno));
  return {};
}

std::expected<void, IoError> collect_below(const fs::path& root, const fs::path& folder, const std::string& relative,
                                           std::vector<std::string>& out) {
  auto names = sorted_folder_names(folder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const fs::path child = folder / name;
    auto is_folder = package_entry_is_folder(child);
    if (!is_folder) return std::unexpected(is_folder.error());
    std::string child_relative = relative.empty() ? name : relative + "/" + name;
    if (*is_folder) {
      if (auto walked = collect_below(root, child, child_relative, out); !walked) return walked;
    } else {
      out.push_back(std::move(child_relative));
    }
  }
  return {};
}

std::string normalised_package_name(std::string_view relative) {
  std::string name = support::to_utf8_lossy(relative);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

support::Hasher begin_tree_digest() {
  support::Hasher tree;
  tree.update(VPM_TREE_DIGEST_TAG);
  tree.update(std::string_view("\0", 1));
  return tree;
}

void add_tree_name(support::Hasher& tree, const std::string& name) {
  std::string length;
  put_le64(length, name.size());
  tree.update(length);
  tree.update(name);
}

struct ArtifactPaths {
  fs::path package_root;
  fs::path archive;
  fs::path work;
  fs::path temporary_archive;
};

std::expected<LocalVpmArtifact, IoError> build_local_vpm_artifact(const fs::path& package_folder,
                                                                  const ArtifactPaths& paths) {
  if (auto copied = copy_package_tree(package_folder, paths.work); !copied) return std::unexpected(copied.error());
  auto files = collect_package_files(paths.work);
  if (!files) return std::unexpected(files.error());

  auto writer = support::zip::ZipWriter::create(paths.temporary_archive, VPM_ARCHIVE_DEFLATE_LEVEL);
  if (!writer) return std::unexpected(IoError{IoErrorKind::other, writer.error().error_number, writer.error().message});
  support::Hasher tree = begin_tree_digest();
  // Each file is read once, feeding the tree digest and the archive entry.
  for (const std::string& name : *files) {
    add_tree_name(tree, name);
    if (auto begun = writer->begin_entry(name); !begun)
      return std::unexpected(IoError{IoErrorKind::other, begun.error().error_number, begun.error().message});
    auto streamed = stream_package_file(paths.work / name, [&](std::string_view block) -> std::expected<void, IoError> {
      tree.update(block);
      if (auto written = writer->write(block); !written)
        return std::unexpected(IoError{IoErrorKind::other, written.error().error_number, written.error().message});
      return {};
    });
    if (!streamed) return std::unexpected(streamed.error());
  }
  if (auto finished = writer->finish(); !finished)
    return std::unexpected(IoError{IoErrorKind::other, finished.error().error_number, finished.error().message});

  LocalVpmArtifact artifact;
  artifact.package_root = paths.package_root;
  artifact.archive_path = paths.archive;
  artifact.tree_digest = std::string(support::SHA256_PREFIX) + tree.finish_hex();
  auto manifest = file_digest_text(paths.work / "package.json");
  if (!manifest) return std::unexpected(manifest.error());
  artifact.manifest_digest = std::move(*manifest);
  auto archive = file_digest_text(paths.temporary_archive);
  if (!archive) return std::unexpected(archive.error());
  artifact.archive_digest = std::move(*archive);

  if (auto made = create_folders(paths.package_root.parent_path()); !made) return std::unexpected(made.error());
  if (::rename(paths.temporary_archive.c_str(), paths.archive.c_str()) != 0)
    return std::unexpected(io_error_from_errno("rename", paths.temporary_archive, errno));
  if (::rename(paths.work.c_str(), paths.package_root.c_str()) != 0) {
    const IoError error = io_error_from_errno("rename", paths.work, errno);
    std::error_code ec;
    fs::remove(paths.archive, ec);
    return std::unexpected(error);
  }
  return artifact;
}

}  // namespace

std::expected<void, IoError> copy_package_tree(const fs::path& source, const fs::path& destination) {
  if (auto made = create_folders(destination); !made) return made;
  auto names = sorted_folder_names(source);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    auto is_folder = package_entry_is_folder(source / name);
    if (!is_folder) return std::unexpected(is_folder.error());
    auto copied = *is_folder ? copy_package_tree(source / name, destination / name)
                             : copy_package_file(source / name, destination / name);
    if (!copied) return copied;
  }
  return {};
}

std::expected<std::vector<std::string>, IoError> collect_package_files(const fs::path& root) {
  std::vector<std::string> relative;
  if (auto walked = collect_below(root, root, "", relative); !walked) return std::unexpected(walked.error());
  for (std::string& name : relative) name = normalised_package_name(name);
  std::sort(relative.begin(), relative.end());
  return relative;
}

std::expected<std::string, IoError> file_digest_text(const fs::path& file) {
  support::Hasher hasher;
  auto read = stream_package_file(file, [&hasher](std::string_view block) -> std::expected<void, IoError> {
    hasher.update(block);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return std::string(support::SHA256_PREFIX) + hasher.finish_hex();
}

std::expected<std::string, IoError> package_tree_digest(const fs::path& root) {
  auto files = collect_package_files(root);
  if (!files) return std::unexpected(files.error());
  support::Hasher tree = begin_tree_digest();
  for (const std::string& name : *files) {
    add_tree_name(tree, name);
    auto streamed = stream_package_file(root / name, [&](std::string_view block) -> std::expected<void, IoError> {
      tree.update(block);
      return {};
    });
    if (!streamed) return std::unexpected(streamed.error());
  }
  return std::string(support::SHA256_PREFIX) + tree.finish_hex();
}

std::expected<LocalVpmArtifact, IoError> open_local_vpm_artifact(const fs::path& artifacts_folder,
                                                                 std::string_view package_id, std::string_view version) {
  if (!valid_artifact_identity(package_id) || !valid_artifact_identity(version))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "invalid artifact identity"));
  LocalVpmArtifact artifact;
  artifact.package_root = artifacts_folder / std::string(package_id) / std::string(version);
  artifact.archive_path = artifacts_folder / (std::string(package_id) + "-" + std::string(version) + ".zip");
  auto tree = package_tree_digest(artifact.package_root);
  if (!tree) return std::unexpected(tree.error());
  artifact.tree_digest = std::move(*tree);
  auto manifest = file_digest_text(artifact.package_root / "package.json");
  if (!manifest) return std::unexpected(manifest.error());
  artifact.manifest_digest = std::move(*manifest);
  auto archive = file_digest_text(artifact.archive_path);
  if (!archive) return std::unexpected(archive.error());
  artifact.archive_digest = std::move(*archive);
  return artifact;
}

std::expected<LocalVpmArtifact, IoError> create_local_vpm_artifact(const fs::path& package_folder,
                                                                   const fs::path& artifacts_folder,
                                                                   std::string_view package_id,
                                                                   std::string_view version) {
  if (!valid_artifact_identity(package_id) || !valid_artifact_identity(version))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "invalid artifact identity"));
  struct stat st {};
  // Links are followed here; the copy refuses any link, package.json included.
  if (::stat((package_folder / "package.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(artifact_error(IoErrorKind::invalid_input, "package.json is missing"));
  if (auto made = create_folders(artifacts_folder); !made) return std::unexpected(made.error());
  const std::string stem = std::string(package_id) + "-" + std::string(version);
  const ArtifactPaths paths{artifacts_folder / std::string(package_id) / std::string(version),
                            artifacts_folder / (stem + ".zip"), artifacts_folder / ("." + stem + ".work"),
                            artifacts_folder / ("." + stem + ".zip.tmp")};
  if (path_present(paths.package_root) || path_present(paths.archive))
    return std::unexpected(artifact_exists("artifact already exists"));
  if (path_present(paths.work) || path_present(paths.temporary_archive))
    return std::unexpected(artifact_exists("incomplete artifact needs recovery"));
  auto built = build_local_vpm_artifact(package_folder, paths);
  if (!built) {
    // Both leftovers are this build's own (their absence was checked above),
    // so a failure frees the id and version for the next attempt.
    std::error_code ec;
    fs::remove(paths.temporary_archive, ec);
    fs::remove_all(paths.work, ec);
  }
  return built;
}

}  // namespace qor::bridge
