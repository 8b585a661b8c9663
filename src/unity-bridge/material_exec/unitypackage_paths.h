#pragma once
// The one rule by which a Unity package's pathname records become project
// paths, shared by the source inspection (material_intake.h) and the
// staging import (unitypackage_staging.h), and kept in step with the editor
// package's reader (BridgePackageOperations .LogicalPath and
// .IsWritableLogicalPath), so that what inspection accepts staging accepts,
// and what staging accepts the editor writes, at the same path.
//
// A pathname record holds at most PATHNAME_RECORD_MAX_BYTES bytes of UTF-8
// text, taken exactly as the editor reads it: no byte-order mark is dropped.
// It is trimmed of Unicode white space at both ends and backslashes become
// "/" (the record's text); "." segments are then dropped (its asset path).
//  - a text holding a byte-order mark (U+FEFF) or a control character (C0,
//    DEL or C1) anywhere refuses the whole package: the editor would read
//    it as another path than the provider does;
//  - an asset path under "Packages/" refuses the whole package (the VPM
//    channel boundary), also when "." segments hid it ("./Packages/x");
//  - a text that is empty, begins with "/", holds ":" or has an empty or
//    ".." segment is unsafe: inspection refuses the package, staging leaves
//    the record out (the editor never writes it);
//  - an asset path under "Assets/" is written by the editor;
//  - any other path (ProjectSettings/…, packages/…) is listed by inspection
//    and left out by staging.
//
// An entry name becomes its manifest key (the file's path below the
// extraction folder, as the editor forms it from the folders it walks) by
// dropping "." and empty segments, so "./g1/asset" and "g1//asset" are
// listed as "g1/asset".

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor::bridge {

// The longest pathname record either reader takes, in bytes: a project
// path, which no file system holds past this length.
inline constexpr std::size_t PATHNAME_RECORD_MAX_BYTES = 4096;

// What a pathname record names.
struct PathnameVerdict {
  enum class Kind { assets, elsewhere, unsafe, refused_text, refused_packages };
  Kind kind = Kind::elsewhere;
  std::string text;        // trimmed, backslashes as "/": the path as the package writes it
  std::string asset_path;  // `text` without "." segments: where the editor writes it
};

// The verdict on a pathname record whose content is `content` (valid UTF-8
// of at most PATHNAME_RECORD_MAX_BYTES; the callers refuse other records).
PathnameVerdict pathname_verdict(std::string_view content);

// Whether the verdict refuses the whole package in the source inspection,
// which refuses every path staging would not take as it stands.
bool inspection_refuses(PathnameVerdict::Kind kind);
// Whether the verdict refuses the whole package in the staging import.
bool staging_refuses(PathnameVerdict::Kind kind);

// The manifest key of an entry named `path_text` ("/" separators): its
// segments without "." and empty ones, joined with "/". Empty when nothing
// is left.
std::string staged_entry_key(std::string_view path_text);

}  // namespace qor::bridge
