/*
 * Decides whether a Windows installer was signed by an accepted publisher, working on an open
 * descriptor through the OpenSSL functions of a library loaded at run time. The PE headers are
 * read first to find the signature and the byte ranges the digest leaves out. The image digest is
 * then compared with the signed one, the signer's signature is verified over that signed content,
 * the certificate is chained to the anchors, and its common name is compared last. Each step
 * relies on the ones before it, and a failure at any of them ends in a plain refusal. The loaded
 * library is the one piece of shared state, and its load failure must be tested before any other
 * call into it.
 */
#include "project-manager/installers/installer_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "installers/installer_build_settings.h"
#include "support/byte_reads.h"
#include "support/crypto_library.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"

namespace qor::pm {

namespace {

// Files are hashed in blocks of 256 KiB, so memory use does not grow with the installer's size.
constexpr std::size_t kReadBlock = 262144;
// A certificate table larger than this is not a vendor's signature.
constexpr std::uint64_t kMaxCertificateTable = 16u << 20;
constexpr std::uint16_t kWinCertRevision2 = 0x0200;
constexpr std::uint16_t kWinCertTypePkcsSignedData = 0x0002;
// Compared twice: with the type of the PKCS#7 content, and with the content type the signer put
// among the signed attributes.
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

using support::crypto::CryptoLibrary;

// The library, loaded on the first check (callers test its failure first).
const CryptoLibrary& lib() { return support::crypto::crypto_library(); }

// The free functions are members of the loaded library, not linked symbols, so the deleter takes a
// pointer to the member as a template argument and looks the function up through lib() when it
// runs. It holds no state of its own.
template <typename T, auto Free>
struct Freer {
  void operator()(T* p) const { (lib().*Free)(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Freer<PKCS7, &CryptoLibrary::PKCS7_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Freer<X509_SIG, &CryptoLibrary::X509_SIG_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, &CryptoLibrary::X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, &CryptoLibrary::X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, &CryptoLibrary::BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, &CryptoLibrary::EVP_MD_CTX_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, &CryptoLibrary::ASN1_OBJECT_free>>;

// OpenSSL's EVP_get_digestbyobj, a macro over these calls.
const EVP_MD* digest_by_object(const ASN1_OBJECT* oid) {
  // An unknown object identifier maps to the undefined NID, whose name matches no digest, so the
  // result is null and callers must test for it.
  return lib().EVP_get_digestbyname(lib().OBJ_nid2sn(lib().OBJ_obj2nid(oid)));
}

// Where the Authenticode digest skips, and the signature blob.
struct PeLayout {
  // Offsets here count from the start of the file, not from the optional header, so image_digest
  // can use them as they are.
  std::uint64_t checksum_at = 0;     // 4 bytes
  std::uint64_t security_entry_at = 0;  // 8 bytes: the certificate-table directory entry
  std::uint64_t table_at = 0;        // the certificate table
  std::uint64_t table_size = 0;
  std::vector<unsigned char> signature;  // the first WIN_CERTIFICATE's PKCS#7 bytes
};

// Works from the DOS header to the PE header, the optional header, the directory entry and the
// certificate table, checking each position against file_size before reading there. Offsets are
// held in 64 bits while the file's fields have 32, so sums such as pe_at + 24 cannot wrap round
// and slip past a check.
std::optional<PeLayout> read_pe_layout(int fd, std::uint64_t file_size) {
  unsigned char dos[64];
  if (file_size < sizeof dos || !support::pread_exact(fd, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return {};
  const std::uint64_t pe_at = support::le32(dos + 0x3c);
  unsigned char coff[24];  // "PE\0\0" and the file header
  if (pe_at + sizeof coff > file_size || !support::pread_exact(fd, pe_at, coff, sizeof coff)) return {};
  if (coff[0] != 'P' || coff[1] != 'E' || coff[2] != 0 || coff[3] != 0) return {};
  const std::uint64_t optional_size = support::le16(coff + 20);
  const std::uint64_t optional_at = pe_at + sizeof coff;
  // At least two bytes are needed because the magic number is read from the start of this buffer
  // below.
  if (optional_size < 2 || optional_at + optional_size > file_size) return {};
  std::vector<unsigned char> optional(optional_size);
  if (!support::pread_exact(fd, optional_at, optional.data(), optional.size())) return {};
  std::uint64_t count_at = 0, directories_at = 0;
  // The two formats place the directory count and the directories differently. The magic has to be
  // known before either can be read, and any other value is refused.
  switch (support::le16(optional.data())) {
    case 0x10b: count_at = 92, directories_at = 96; break;    // PE32
    case 0x20b: count_at = 108, directories_at = 112; break;  // PE32+
    default: return {};
  }
  constexpr std::uint64_t kSecurityIndex = 4;
  // Each directory entry takes 8 bytes, so the fifth one starts at 96 + 32 = 128 in PE32 and at
  // 112 + 32 = 144 in PE32+.
  const std::uint64_t entry = directories_at + kSecurityIndex * 8;
  // The size test must come first: it keeps the read of the count inside the buffer. The count has
  // to exceed the index, so an image declaring 4 directories has no entry 4 and is refused, while
  // 5 is enough.
  if (optional_size < entry + 8 || support::le32(optional.data() + count_at) <= kSecurityIndex) return {};

  PeLayout layout;
  // The checksum sits 64 bytes into the optional header in both formats, and the size test above
  // has already shown that the header reaches past it.
  layout.checksum_at = optional_at + 64;
  layout.security_entry_at = optional_at + entry;
  // This entry holds a plain file offset, not an address in the loaded image, so it can be
  // compared with file_size and read from directly.
  layout.table_at = support::le32(optional.data() + entry);
  layout.table_size = support::le32(optional.data() + entry + 4);
  // Requiring the table to start after the optional header keeps the digest ranges in ascending
  // order, since the checksum and the directory entry both lie inside that header. The lower limit
  // of 8 leaves room for the table's own header.
  if (layout.table_size < 8 || layout.table_size > kMaxCertificateTable ||
      layout.table_at < optional_at + optional_size || layout.table_at + layout.table_size > file_size) {
    return {};
  }
  unsigned char header[8];
  if (!support::pread_exact(fd, layout.table_at, header, sizeof header)) return {};
  const std::uint32_t length = support::le32(header);
  // The length counts its own 8-byte header, so a length of 8 would leave an empty signature.
  // Bounding it by table_size also keeps the read below inside the file.
  if (length <= 8 || length > layout.table_size || support::le16(header + 4) != kWinCertRevision2 ||
      support::le16(header + 6) != kWinCertTypePkcsSignedData) {
    return {};
  }
  layout.signature.resize(length - 8);
  if (!support::pread_exact(fd, layout.table_at + 8, layout.signature.data(), layout.signature.size())) return {};
  return layout;
}

// The image digest: every byte of the file but the checksum, the
// certificate-table entry and the certificate table.
std::optional<std::vector<unsigned char>> image_digest(int fd, std::uint64_t file_size, const PeLayout& layout,
                                                       const EVP_MD* md) {
  MdCtxPtr ctx(lib().EVP_MD_CTX_new());
  if (!ctx || lib().EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
  // The gaps between these ranges are what signing itself changes. With an optional header at 0x58
  // in a PE32 image, the checksum is at 0x98 and the entry at 0xd8, giving 0 to 0x98, 0x9c to
  // 0xd8, 0xe0 to the table, and the table's end to the end of the file. Because of the last
  // range, bytes appended after the signature change the digest.
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, layout.checksum_at},
      {layout.checksum_at + 4, layout.security_entry_at},
      {layout.security_entry_at + 8, layout.table_at},
      {layout.table_at + layout.table_size, file_size},
  };
  std::vector<unsigned char> block(kReadBlock);
  for (const auto& [from, to] : ranges) {
    // A range with equal ends is simply empty, as the last one is when the table closes the file;
    // only a reversed range is refused.
    if (from > to) return {};
    for (std::uint64_t at = from; at < to;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - at));
      if (!support::pread_exact(fd, at, block.data(), n) || lib().EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) {
        return {};
      }
      at += n;
    }
  }
  std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (lib().EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) return {};
  // The buffer was sized for the largest digest, so it is cut to the real length, which the caller
  // compares with the signed digest's length.
  out.resize(size);
  return out;
}

// The contents octets of a DER element at `p` (`size` bytes): its value
// without the tag and length.
std::optional<std::pair<const unsigned char*, long>> der_value(const unsigned char* p, long size) {
  long length = 0;
  int tag = 0, cls = 0;
  const unsigned char* value = p;
  const int r = lib().ASN1_get_object(&value, &length, &tag, &cls, size);
  // Bit 0x80 is how ASN1_get_object reports an error. The element must also be constructed, and
  // its contents must fit in what remains after the tag and length. The result points into the
  // caller's buffer and lives no longer than it.
  if ((r & 0x80) != 0 || (r & V_ASN1_CONSTRUCTED) == 0 || length > size - (value - p)) return {};
  return std::make_pair(value, length);
}

// Applied both to the image digest and to the signer's digest, so an algorithm outside this list,
// MD5 for example, is refused in either place.
bool is_accepted_digest(const EVP_MD* md) {
  const int nid = lib().EVP_MD_get_type(md);
  return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512 || nid == NID_sha1;
}

// The leaf's first common name, when it has 1 to 254 UTF-16 units.
std::optional<std::string> leaf_common_name(X509* leaf) {
  const X509_NAME* subject = lib().X509_get_subject_name(leaf);
  // Starting from -1 makes the search begin at the first entry of the subject.
  const int at = lib().X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n =
      lib().ASN1_STRING_to_UTF8(&utf8, lib().X509_NAME_ENTRY_get_data(lib().X509_NAME_get_entry(subject, at)));
  if (n < 0) return {};
  // Copied with its explicit length, so a zero byte inside the name stays part of it and cannot
  // make the name equal to a shorter accepted one.
  std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  lib().CRYPTO_free(utf8, OPENSSL_FILE, OPENSSL_LINE);
  std::size_t units = 0;
  for (const auto& c : support::Utf8View(name)) {
    if (!c.valid) return {};
    // Code points above 0xFFFF need a surrogate pair in UTF-16: U+1F600 counts as 2 units, the
    // letter A as 1.
    units += c.code_point > 0xFFFF ? 2 : 1;
  }
  if (units < 1 || units > 254) return {};
  return name;
}

// The certificates carried in the signature serve only as possible intermediates; trust comes from
// the store, which is filled from anchors_pem alone.
bool chains_to_anchors(X509* leaf, STACK_OF(X509) * carried, std::string_view anchors_pem) {
  StorePtr store(lib().X509_STORE_new());
  if (!store) return false;
  BioPtr pem(lib().BIO_new_mem_buf(anchors_pem.data(), static_cast<int>(anchors_pem.size())));
  if (!pem) return false;
  int anchors = 0;
  while (X509* cert = lib().PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)) {
    const bool added = lib().X509_STORE_add_cert(store.get(), cert) == 1;
    // The store keeps its own reference to an added certificate, so the one from the read is
    // released whether or not adding worked.
    lib().X509_free(cert);
    if (!added) return false;
    ++anchors;
  }
  if (anchors == 0) return false;
  StoreCtxPtr ctx(lib().X509_STORE_CTX_new());
  if (!ctx || lib().X509_STORE_CTX_init(ctx.get(), store.get(), leaf, carried) != 1) return false;
  if (lib().X509_verify_cert(ctx.get()) != 1) return false;
  // The signer's own certificate must allow code signing.
  const std::uint32_t flags = lib().X509_get_extension_flags(leaf);
  // The flag test is needed because OpenSSL returns all bits set when the extension is absent,
  // which would otherwise look like permission to sign code. A leaf without extended key usage is
  // therefore refused.
  if ((flags & EXFLAG_XKUSAGE) == 0 || (lib().X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) return false;
  // Key usage is treated more loosely: it may be absent, but when present it must allow digital
  // signatures.
  if ((flags & EXFLAG_KUSAGE) != 0 && (lib().X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) return false;
  return true;
}

// Links the file to a name step by step: the file's digest is in the indirect data, the indirect
// data is covered by the signature, the signature belongs to the leaf, and the leaf chains to an
// anchor. The name is trusted only because everything before it held.
bool check_signed_image(int fd, std::uint64_t file_size, std::span<const std::string> accepted_names,
                        std::string_view anchors_pem) {
  const auto layout = read_pe_layout(fd, file_size);
  if (!layout) return false;
  const unsigned char* der = layout->signature.data();
  // The decoder advances the pointer it is given, which is why a separate variable is passed. The
  // type is then checked before d.sign is touched, because d is a union.
  Pkcs7Ptr p7(lib().d2i_PKCS7(nullptr, &der, static_cast<long>(layout->signature.size())));
  if (!p7 || lib().OBJ_obj2nid(p7->type) != NID_pkcs7_signed || p7->d.sign == nullptr ||
      p7->d.sign->contents == nullptr) {
    return false;
  }

  // The signed content: Authenticode indirect data.
  PKCS7* content = p7->d.sign->contents;
  const ObjPtr indirect_oid(lib().OBJ_txt2obj(kSpcIndirectDataOid, 1));
  if (!indirect_oid || content->type == nullptr || lib().OBJ_cmp(content->type, indirect_oid.get()) != 0) return false;
  const ASN1_TYPE* other = content->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) return false;
  const unsigned char* indirect = other->value.sequence->data;
  const long indirect_size = other->value.sequence->length;
  // Removes the outer tag and length. The same contents range is used twice: to find the digest
  // here, and as the signed bytes further down.
  const auto members = der_value(indirect, indirect_size);
  if (!members) return false;
  // Skip the first member (the image's attribute), then read the DigestInfo.
  const auto [first, first_size] = *members;
  const unsigned char* cursor = first;
  long length = 0;
  int tag = 0, cls = 0;
  if ((lib().ASN1_get_object(&cursor, &length, &tag, &cls, first_size) & 0x80) != 0 ||
      length > first_size - (cursor - first)) {
    return false;
  }
  // The cursor stands at the first member's contents, so adding their length puts it on the next
  // member, the DigestInfo.
  cursor += length;
  X509SigPtr digest_info(lib().d2i_X509_SIG(nullptr, &cursor, first_size - (cursor - first)));
  if (!digest_info) return false;
  const X509_ALGOR* digest_algorithm = nullptr;
  const ASN1_OCTET_STRING* signed_digest = nullptr;
  lib().X509_SIG_get0(digest_info.get(), &digest_algorithm, &signed_digest);
  const ASN1_OBJECT* digest_oid = nullptr;
  lib().X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest_algorithm);
  const EVP_MD* image_md = digest_by_object(digest_oid);
  if (image_md == nullptr || !is_accepted_digest(image_md)) return false;
  const auto computed = image_digest(fd, file_size, *layout, image_md);
  // Lengths are compared first so that memcmp stays inside both buffers.
  if (!computed || static_cast<std::size_t>(lib().ASN1_STRING_length(signed_digest)) != computed->size() ||
      std::memcmp(lib().ASN1_STRING_get0_data(signed_digest), computed->data(), computed->size()) != 0) {
    return false;
  }

  // Exactly one signer, its certificate carried in the signature.
  STACK_OF(PKCS7_SIGNER_INFO)* signers = lib().PKCS7_get_signer_info(p7.get());
  if (signers == nullptr || lib().OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(signers)) != 1) return false;
  PKCS7_SIGNER_INFO* signer =
      static_cast<PKCS7_SIGNER_INFO*>(lib().OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(signers), 0));
  // The certificate still belongs to p7, so it is not freed here and must not be used after p7 is
  // gone.
  X509* leaf = lib().PKCS7_cert_from_signer_info(p7.get(), signer);
  if (leaf == nullptr) return false;
  // A missing content-type attribute is refused just like one that names another type.
  if (const ASN1_TYPE* type = lib().PKCS7_get_signed_attribute(signer, NID_pkcs9_contentType);
      type == nullptr || type->type != V_ASN1_OBJECT || lib().OBJ_cmp(type->value.object, indirect_oid.get()) != 0) {
    return false;
  }
  // The signature covers the indirect data's contents octets.
  const ASN1_OBJECT* signer_md_oid = nullptr;
  lib().X509_ALGOR_get0(&signer_md_oid, nullptr, nullptr, signer->digest_alg);
  const EVP_MD* signer_md = digest_by_object(signer_md_oid);
  if (signer_md == nullptr || !is_accepted_digest(signer_md)) return false;
  // Bytes written to this chain are hashed by the digest BIO and then dropped by the null sink;
  // PKCS7_signatureVerify takes the finished hash from the chain.
  BioPtr md_bio(lib().BIO_new(lib().BIO_f_md()));
  BIO* sink = lib().BIO_new(lib().BIO_s_null());
  if (!md_bio || sink == nullptr) {
    // Until the push below, the sink has no owner and must be freed by hand. Afterwards
    // BIO_free_all releases both through md_bio.
    lib().BIO_free(sink);
    return false;
  }
  lib().BIO_ctrl(md_bio.get(), BIO_C_SET_MD, 0, const_cast<EVP_MD*>(signer_md));
  lib().BIO_push(md_bio.get(), sink);
  if (lib().BIO_write(md_bio.get(), members->first, static_cast<int>(members->second)) != members->second) return false;
  if (lib().PKCS7_signatureVerify(md_bio.get(), p7.get(), signer, leaf) != 1) return false;

  if (!chains_to_anchors(leaf, p7->d.sign->cert, anchors_pem)) return false;
  const auto name = leaf_common_name(leaf);
  if (!name) return false;
  for (const auto& accepted : accepted_names) {
    if (*name == accepted) return true;
  }
  return false;
}

}  // namespace

std::string_view installer_trust_anchors_pem() { return QOR_INSTALLER_TRUST_ANCHORS_PEM; }

bool check_installer_signer_fd(int fd, std::span<const std::string> accepted_names, std::string_view anchors_pem) {
  if (accepted_names.empty() || anchors_pem.empty()) return false;
  // Without the library nothing can be checked, so nothing is accepted.
  if (!lib().failure.empty()) return false;
  struct stat st {};
  // Only a regular file has a size that the bounds checks can be measured against.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const bool accepted = check_signed_image(fd, static_cast<std::uint64_t>(st.st_size), accepted_names, anchors_pem);
  // Refused input, and even the normal end of the PEM list, leave entries in the thread's OpenSSL
  // error queue. They are cleared on both outcomes so that later OpenSSL users do not read them as
  // their own.
  lib().ERR_clear_error();
  return accepted;
}

bool check_installer_signer(const std::filesystem::path& file, std::span<const std::string> accepted_names) {
  if (!file.is_absolute()) return false;
  // An installed program's file: links followed, never a FIFO or a device.
  auto opened = support::open_foreign_file(file);
  if (!opened) return false;
  return check_installer_signer_fd(opened->fd(), accepted_names, installer_trust_anchors_pem());
}

}  // namespace qor::pm
