/*
 * Turns the JSON text of release and installation documents into plain structs. A parse function
 * hands the text and a record reader to read_document; the record reader passes its key names to
 * read_record, which calls back with the index of a key so that its value can be stored in the
 * matching field. Nested records and lists are read by further readers on the same StrictReader,
 * so the position in the text advances through all of them. The first error stops the reading and
 * is passed up unchanged, and the partly filled struct is dropped.
 */
#include "distribution/documents.h"

#include "distribution/strict_reader.h"

namespace qor::dist {
namespace {

// Joins a typed read to the callbacks, which return Result<void>: a value is moved into `out`, an
// error is handed on and leaves `out` as it was.
template <typename T>
Result<void> put(Result<T> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// The position of a name in the key list is the index the callback receives, so list and switch
// must change together. The last key is handled by default: a fifth key added to the list alone
// would arrive as index 4 and overwrite the offset.
Result<FileObject> read_file_object(StrictReader& r) {
  FileObject f;
  auto ok = r.read_record("FileObject", {"path", "bytes", "sha256", "offset"}, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return put(r.read_text(), f.path);
      case 1: return put(r.read_u64(), f.bytes);
      case 2: return put(r.read_text(), f.sha256);
      default: return put(r.read_u64(), f.offset);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return f;
}

// An element joins the list only after its whole record was read. An empty JSON list gives an
// empty vector and no error.
Result<std::vector<FileObject>> read_files(StrictReader& r) {
  std::vector<FileObject> files;
  auto ok = r.read_list([&]() -> Result<void> {
    auto f = read_file_object(r);
    if (!f) return std::unexpected(f.error());
    files.push_back(std::move(*f));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return files;
}

// Used both for the runtime's archive and for a component's pack, so a key added here becomes
// required in both places.
Result<Pack> read_pack(StrictReader& r) {
  Pack p;
  auto ok = r.read_record("Pack", {"bytes", "sha256", "sources"}, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return put(r.read_u64(), p.bytes);
      case 1: return put(r.read_text(), p.sha256);
      default: return put(r.read_text_list(), p.sources);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return p;
}

Result<Runtime> read_runtime(StrictReader& r) {
  Runtime rt;
  auto ok = r.read_record("Runtime", {"version", "archive", "files"}, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return put(r.read_text(), rt.version);
      // The nested reader consumes exactly the value of "archive" from the shared reader, which
      // then continues with the next key of this record.
      case 1: return put(read_pack(r), rt.archive);
      default: return put(read_files(r), rt.files);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return rt;
}

// Host and wyk are both read through this function, so the two cannot differ in their keys.
Result<Component> read_component(StrictReader& r) {
  Component c;
  auto ok = r.read_record("Component", {"version", "build", "files", "pack"}, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return put(r.read_text(), c.version);
      case 1: return put(r.read_text(), c.build);
      case 2: return put(read_files(r), c.files);
      default: return put(read_pack(r), c.pack);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

// Indexes 0 to 5 are single texts and the last is a list. The names here are the JSON spellings,
// such as "uiAbi", while the struct uses ui_abi; only the index connects the two.
Result<Compatibility> read_compatibility(StrictReader& r) {
  Compatibility c;
  auto ok = r.read_record(
      "Compatibility", {"host", "uiAbi", "react", "application", "bridge", "bdlWrite", "bdlRead"},
      [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return put(r.read_text(), c.host);
          case 1: return put(r.read_text(), c.ui_abi);
          case 2: return put(r.read_text(), c.react);
          case 3: return put(r.read_text(), c.application);
          case 4: return put(r.read_text(), c.bridge);
          case 5: return put(r.read_text(), c.bdl_write);
          default: return put(r.read_text_list(), c.bdl_read);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

// Indexes 0 to 5 are plain texts and 6 to 9 are nested records. The order of the names also
// decides which absent key is reported: with "host" and "wyk" both missing, the error names
// "host".
Result<Manifest> read_manifest(StrictReader& r) {
  Manifest m;
  auto ok = r.read_record("Manifest",
                          {"schemaVersion", "product", "platform", "arch", "releaseVersion", "releaseUrl", "runtime",
                           "host", "wyk", "compatibility"},
                          [&](std::size_t i) -> Result<void> {
                            switch (i) {
                              case 0: return put(r.read_text(), m.schema_version);
                              case 1: return put(r.read_text(), m.product);
                              case 2: return put(r.read_text(), m.platform);
                              case 3: return put(r.read_text(), m.arch);
                              case 4: return put(r.read_text(), m.release_version);
                              case 5: return put(r.read_text(), m.release_url);
                              case 6: return put(read_runtime(r), m.runtime);
                              case 7: return put(read_component(r), m.host);
                              case 8: return put(read_component(r), m.wyk);
                              default: return put(read_compatibility(r), m.compatibility);
                            }
                          });
  if (!ok) return std::unexpected(ok.error());
  return m;
}

Result<SignedManifest> read_signed_manifest(StrictReader& r) {
  SignedManifest s;
  auto ok = r.read_record("SignedManifest", {"schemaVersion", "algorithm", "payload", "signature"},
                          [&](std::size_t i) -> Result<void> {
                            switch (i) {
                              case 0: return put(r.read_text(), s.schema_version);
                              case 1: return put(r.read_text(), s.algorithm);
                              // The payload stays a text and is not parsed here. That keeps the
                              // bytes the signature covers as they are; reading the manifest
                              // inside takes a separate call of parse_manifest.
                              case 2: return put(r.read_text(), s.payload);
                              default: return put(r.read_text(), s.signature);
                            }
                          });
  if (!ok) return std::unexpected(ok.error());
  return s;
}

Result<Marker> read_marker(StrictReader& r) {
  Marker m;
  auto ok = r.read_record("Marker", {"schemaVersion", "product"}, [&](std::size_t i) -> Result<void> {
    // With two keys, any index other than 0 is the product.
    return i == 0 ? put(r.read_text(), m.schema_version) : put(r.read_text(), m.product);
  });
  if (!ok) return std::unexpected(ok.error());
  return m;
}

// Serves "active.json" and "previous.json" alike, which share this shape.
Result<Active> read_active(StrictReader& r) {
  Active a;
  auto ok = r.read_record("Active", {"schemaVersion", "hostManifest", "wykManifest"}, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return put(r.read_text(), a.schema_version);
      case 1: return put(r.read_text(), a.host_manifest);
      default: return put(r.read_text(), a.wyk_manifest);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return a;
}

Result<Pending> read_pending(StrictReader& r) {
  Pending p;
  auto ok = r.read_record("Pending", {"schemaVersion", "manifest", "state", "requested"},
                          [&](std::size_t i) -> Result<void> {
                            switch (i) {
                              case 0: return put(r.read_text(), p.schema_version);
                              case 1: return put(r.read_text(), p.manifest);
                              // Any text is accepted as the state; comparing it with the known
                              // states is left to the caller.
                              case 2: return put(r.read_text(), p.state);
                              // The key is required although the struct has a default, so a
                              // document without "requested" fails and does not silently read as
                              // false.
                              default: return put(r.read_bool(), p.requested);
                            }
                          });
  if (!ok) return std::unexpected(ok.error());
  return p;
}

}  // namespace

// read_document covers the text around the record too: JSON whitespace before and after it is
// accepted, anything else after it is an error. The parse functions below rely on the same rule.
Result<SignedManifest> parse_signed_manifest(std::string_view bytes) {
  return read_document<SignedManifest>(bytes, read_signed_manifest);
}
Result<Manifest> parse_manifest(std::string_view bytes) { return read_document<Manifest>(bytes, read_manifest); }
Result<Marker> parse_marker(std::string_view bytes) { return read_document<Marker>(bytes, read_marker); }
Result<Active> parse_active(std::string_view bytes) { return read_document<Active>(bytes, read_active); }
Result<Pending> parse_pending(std::string_view bytes) { return read_document<Pending>(bytes, read_pending); }

}  // namespace qor::dist
