#pragma once
// The package repositories a work project's preparation reaches, served by
// the loopback HTTPS server: the official listing (the avatar SDK) at
// www.qor.test/packages/index.json, the Modular Avatar listing at
// vpm.nadena.dev/vpm.json, and their archives at downloads.qor.test.
//
//   test_support::SdkRepository repo(dir.path() / "repo");
//   ASSERT_TRUE(repo.ok());
//   repo.export_environment();            // in this process, or
//   options.env.insert(repo.environment().begin(), repo.environment().end());  // for a child

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/digest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/zip_craft.h"

namespace qor::test_support {

class SdkRepository {
 public:
  // One served package version.
  struct Package {
    std::string id;
    std::string version;
  };
  // The avatar SDK (official listing) and Modular Avatar (its own listing).
  static constexpr const char* kSdk = "com.vrchat.avatars";
  static constexpr const char* kModularAvatar = "nadena.dev.modular-avatar";

  // Starts the server under `dir` and writes both listings and archives.
  explicit SdkRepository(const std::filesystem::path& dir)
      : server_(dir, {"vpm.nadena.dev", "lilxyzw.github.io"}) {
    if (!server_.ok()) return;
    write_listing("packages/index.json", "com.vrchat.repos.official", "https://www.qor.test/packages/index.json",
                  {{kSdk, "3.7.0"}});
    write_listing("vpm.json", "dev.nadena.vpm", "https://vpm.nadena.dev/vpm.json", {{kModularAvatar, "1.9.0"}});
  }

  bool ok() const { return server_.ok(); }
  LoopbackServer& server() { return server_; }
  // The variables that point a process's transfers at the server.
  std::map<std::string, std::string> environment() const {
    return {{"QOR_TEST_CONNECT_TO", server_.connect_to()}, {"QOR_TEST_CA_FILE", server_.ca_file().string()}};
  }
  // Sets environment() in this process until this repository ends.
  void export_environment() {
    server_.export_environment();
    exported_ = true;
  }
  ~SdkRepository() {
    if (exported_) {
      ::unsetenv("QOR_TEST_CONNECT_TO");
      ::unsetenv("QOR_TEST_CA_FILE");
    }
  }
  SdkRepository(const SdkRepository&) = delete;
  SdkRepository& operator=(const SdkRepository&) = delete;

 private:
  // A listing file `name` with `packages`, each served as an archive holding
  // its package.json and one runtime script.
  void write_listing(const std::string& name, const std::string& id, const std::string& url,
                     const std::vector<Package>& packages) {
    std::string members;
    for (const Package& p : packages) {
      const std::string manifest = R"({"name":")" + p.id + R"(","version":")" + p.version + R"(","vpmDependencies":{}})";
      const std::string archive = p.id + "-" + p.version + ".zip";
      const std::string bytes =
          zip_bytes({{"package.json", manifest}, {"Runtime/" + p.id + ".cs", "// " + p.id + " " + p.version + "\n"}});
      std::ofstream(server_.files() / archive, std::ios::binary | std::ios::trunc) << bytes;
      members += std::string(members.empty() ? "" : ",") + "\"" + p.id + R"(":{"versions":{")" + p.version +
                 R"(":{"name":")" + p.id + R"(","version":")" + p.version +
                 R"(","vpmDependencies":{},"url":"https://downloads.qor.test/files/)" + archive +
                 R"(","zipSHA256":")" + support::sha256_hex(bytes) + "\"}}}";
    }
    std::filesystem::create_directories((server_.files() / name).parent_path());
    std::ofstream(server_.files() / name, std::ios::binary | std::ios::trunc)
        << R"({"id":")" + id + R"(","name":")" + id + R"(","url":")" + url + R"(","packages":{)" + members + "}}";
  }

  LoopbackServer server_;
  bool exported_ = false;
};

}  // namespace qor::test_support
