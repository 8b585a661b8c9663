#pragma once
// OpenSSL's libcrypto, loaded on the first digest or signature check rather
// than at every start of the programs (see lazy_library.h): the functions the
// digests and the installer signer check call, each under its own name.
// OpenSSL's macros that stand for calls (OPENSSL_free, BIO_set_md,
// EVP_get_digestbyobj, the typed stacks) are spelled out at the call sites
// with the functions below.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace qor::support::crypto {

#define QOR_CRYPTO_FUNCTIONS(X)                                                                        \
  X(ASN1_OBJECT_free) X(ASN1_STRING_get0_data) X(ASN1_STRING_length) X(ASN1_STRING_to_UTF8)             \
  X(ASN1_get_object) X(BIO_ctrl) X(BIO_f_md) X(BIO_free) X(BIO_free_all) X(BIO_new) X(BIO_new_mem_buf) \
  X(BIO_push) X(BIO_s_null) X(BIO_write) X(CRYPTO_free) X(ERR_clear_error) X(EVP_DigestFinal_ex)       \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_MD_get_type)     \
  X(EVP_get_digestbyname) X(EVP_md5) X(EVP_sha1) X(EVP_sha256) X(OBJ_cmp) X(OBJ_nid2sn) X(OBJ_obj2nid)  \
  X(OBJ_txt2obj) X(OPENSSL_sk_num) X(OPENSSL_sk_value) X(PEM_read_bio_X509)                             \
  X(PKCS7_cert_from_signer_info) X(PKCS7_free) X(PKCS7_get_signed_attribute) X(PKCS7_get_signer_info)  \
  X(PKCS7_signatureVerify) X(X509_ALGOR_get0) X(X509_NAME_ENTRY_get_data) X(X509_NAME_get_entry)       \
  X(X509_NAME_get_index_by_NID) X(X509_SIG_free) X(X509_SIG_get0) X(X509_STORE_CTX_free)               \
  X(X509_STORE_CTX_init) X(X509_STORE_CTX_new) X(X509_STORE_add_cert) X(X509_STORE_free)               \
  X(X509_STORE_new) X(X509_free) X(X509_get_extended_key_usage) X(X509_get_extension_flags)            \
  X(X509_get_key_usage) X(X509_get_subject_name) X(X509_verify_cert) X(d2i_PKCS7) X(d2i_X509_SIG)

struct CryptoLibrary {
#define QOR_CRYPTO_SLOT(name) decltype(&::name) name = nullptr;
  QOR_CRYPTO_FUNCTIONS(QOR_CRYPTO_SLOT)
#undef QOR_CRYPTO_SLOT
  std::string failure;  // empty once every function was found; else why not
};

// Loads the library once; a table with a failure when it cannot be used
// (then none of its functions may be called).
const CryptoLibrary& crypto_library();

}  // namespace qor::support::crypto
