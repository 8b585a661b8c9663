// environment.getSnapshot through qor_orchestrator_provider on a fixture
// home: Steam with a second library, the VR game, SteamVR, OpenXR, ALVR
// registered with OpenVR, editors, a stand-alone VPM client on PATH, Creator
// Companion settings, a registry fixture and a loopback reachability target.
// The reply is compared line for line, item for item.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"
#include "support/json/json.h"

namespace qor::e2e::orchestrator_environment_snapshot_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

const std::string kProgram = "qor_orchestrator_provider";

// A JSON string literal of `text`.
std::string q(const std::string& text) { return support::json::write_compact(Value(text)); }

// `facts` and `error` are raw JSON, so a real error code would have to bring its own quotes. The
// items expected in this file all leave it at null.
std::string item(const std::string& check, const std::string& zone, const std::string& presence,
                 const std::string& facts, const std::string& error = "null") {
  return R"({"schemaVersion":1,"checkId":")" + check + R"(","zone":")" + zone + R"(","presence":")" + presence +
         R"(","errorCode":)" + error + R"(,"facts":)" + facts + "}";
}

// A TCP port on loopback: listening (connections complete in its backlog)
// or, once closed, refusing.
class LoopbackPort {
 public:
  // The address keeps port 0, so the system picks a free port and getsockname reads it back into
  // the same structure. Fixed ports could collide with other programs or with tests running in
  // parallel.
  LoopbackPort() {
    // Close-on-exec keeps the provider from inheriting the socket, so this object alone decides
    // how long the port listens.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing here calls accept. The backlog is enough for a client that just needs its connection
    // to complete.
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length), 0);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { close(); }
  // May be called more than once: after the first call fd_ is -1, so the destructor does not close
  // a descriptor number that something else may have received since.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string connect_to() const { return "vrchat.com:443:127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Keeps everything a test creates under one temporary folder, with the home as a subfolder. Tests
// lay out files first, then call snapshot, and compare its masked line with one built from item
// and reply.
class EnvironmentSnapshotEndToEnd : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path().string(); }
  std::string home() const { return root() + "/home"; }
  // The temporary stream is closed at the end of its statement, so the text is complete before the
  // permissions change and before anything runs the file. Linux refuses to execute a file still
  // open for writing.
  void write(const std::string& path, const std::string& text, bool executable = false) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
  }
  // Creates missing parents and accepts a folder that exists, so snapshot can call it for a home
  // that a test has already filled.
  void mkdir(const std::string& path) { fs::create_directories(path); }

  // One handshake and one snapshot request; returns the snapshot's reply
  // line with capturedAt and the free-byte counts (which move while the
  // test runs) masked, after checking the volume's total against statvfs.
  std::string snapshot(std::map<std::string, std::string> env) {
    // An otherwise empty home must still exist, because its volume is measured below and expected
    // in the disk items.
    mkdir(home());
    env["HOME"] = home();
    // Each frame ends with a newline, and the adjacent literals join into two lines. The ids "s",
    // "q-s" and "c-1" are fixed, and reply() repeats the first two.
    const std::string input =
        R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})" "\n"
        R"({"frameVersion":"0.1","frameId":"s","kind":"request","payload":{"contractVersion":"0.1",)"
        R"("requestId":"q-s","correlationId":"c-1","method":"environment.getSnapshot"}})" "\n";
    auto o = run_program(kProgram, {.args = {"--database", root() + "/journal/tasks.db"}, .env = env}, input);
    EXPECT_EQ(o.status, 0) << o.err;
    // Any diagnostic on standard error fails the test, even when the reply is right.
    EXPECT_EQ(o.err, "");
    std::istringstream out(o.out);
    std::string line;
    std::getline(out, line);  // the handshake's answer
    std::getline(out, line);
    std::string extra;
    // Exactly two lines are allowed, so an unasked event or a second reply is caught here.
    EXPECT_FALSE(std::getline(out, extra)) << extra;

    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(home().c_str(), &vfs), 0);
    // Widened before multiplying so that large volumes do not overflow a narrower type. For
    // example, 1000 blocks of 4096 bytes give 4096000.
    const std::string total = std::to_string(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize);
    const std::regex disk(R"("freeBytes":[0-9]+,"totalBytes":([0-9]+))");
    // The disk item occurs in both zones, so each total is checked. If the pattern matched nothing
    // this loop would pass, but the unmasked text would then fail the comparison with the expected
    // reply.
    for (std::sregex_iterator it(line.begin(), line.end(), disk), end; it != end; ++it) EXPECT_EQ((*it)[1], total);
    line = std::regex_replace(line, disk, R"("freeBytes":"<free>","totalBytes":"<total>")");
    // Masks only a UTC time with milliseconds, such as 2000-01-02T03:04:05.678Z. A time in another
    // form stays in the line and makes the comparison fail.
    return std::regex_replace(line, std::regex(R"("capturedAt":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}Z")"),
                              R"("capturedAt":"<t>")");
  }

  // Adds a comma before every item but the first, so the joined text is a valid array. Its order
  // is the order of `items`, which must be that of the provider.
  static std::string reply(const std::vector<std::string>& items) {
    std::string joined;
    for (const auto& i : items) joined += (joined.empty() ? "" : ",") + i;
    return R"({"frameVersion":"0.1","frameId":"s","kind":"response","payload":{"contractVersion":"0.1",)"
           R"("requestId":"q-s","ok":true,"value":{"contractVersion":"0.1","revision":0,"capturedAt":"<t>",)"
           R"("items":[)" + joined + "]}}}";
  }

  // The VR runtime items that no fixture provides, whose candidates are
  // built from HOME (joined as this host's paths) and the default programs
  // folder (a Windows text): the four before "alvr"
  // (`first`) or the three after "bigscreen_beyond".
  std::vector<std::string> runtime_items(bool first) const {
    // The order of the entries and of the candidates inside them matters, because the reply is
    // compared as text.
    const std::string h = home();
    const std::pair<std::string, std::vector<std::string>> runtimes[] = {
        {"oculus_runtime", {h + "/Oculus", "C:\\Program Files\\Oculus"}},
        {"pico_runtime", {"C:\\Program Files\\PICO Connect", h + "/Programs/PICO Connect"}},
        {"vive_runtime", {"C:\\Program Files\\VIVE"}},
        {"virtual_desktop", {"C:\\Program Files\\Virtual Desktop Streamer", h + "/VirtualDesktop"}},
        {"pimax_runtime", {"C:\\Program Files\\Pimax"}},
        {"varjo_runtime", {"C:\\Program Files\\Varjo", "C:\\Varjo"}},
        {"hp_omnicept", {"C:\\Program Files\\HP\\HP Omnicept Runtime", "C:\\Program Files\\HP\\HP Omnicept SDK"}},
    };
    std::vector<std::string> items;
    // Covers indexes 0 to 3 for the first part and 4 to 6 for the second. A runtime added to the
    // list needs the bounds moved as well.
    for (std::size_t i = first ? 0 : 4; i < (first ? 4 : 7); ++i) {
      std::string list;
      // q() escapes the backslashes, so C:\Varjo appears in the reply with each backslash doubled.
      for (const auto& c : runtimes[i].second) list += (list.empty() ? "" : ",") + q(c);
      items.push_back(item(runtimes[i].first, "play", "not_detected", R"({"searchedCandidates":[)" + list + "]}"));
    }
    return items;
  }

  // Uses the marks that snapshot puts in place of the numbers. Both zones expect the home as the
  // target.
  std::string disk(const std::string& zone) const {
    return item("disk_space", zone, "detected",
                R"({"target":)" + q(home()) + R"(,"freeBytes":"<free>","totalBytes":"<total>"})");
  }

  TempDir dir_;
};

TEST_F(EnvironmentSnapshotEndToEnd, FixtureComputer) {
  const std::string steam = home() + "/.local/share/Steam";
  // Lies outside the home, so it can be found only through Steam's list of library folders.
  const std::string library = root() + "/games/SteamLibrary";
  const std::string common = steam + "/steamapps/common";
  const std::string library_common = library + "/steamapps/common";
  // Steam lists its own folder first, as it does; it is not repeated.
  write(steam + "/steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + steam + "\"\r\n\t}\r\n"
        "\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + library + "\"\r\n\t\t\"apps\"\r\n\t\t{\r\n\t\t}\r\n\t}\r\n}\r\n");
  mkdir(common + "/SteamVR");
  // The game lies in the second library; a folder named like its program in
  // the first one does not count.
  mkdir(common + "/VRChat/VRChat.exe");
  // Two bytes are enough: the item reports the path, and the program is never started.
  write(library_common + "/VRChat/VRChat.exe", "MZ");
  const std::string manifest = common + "/SteamVR/steamxr_linux64.json";
  write(manifest, R"({"file_format_version":"1.0.0","runtime":{"name":"SteamVR","library_path":"x.so"}})");
  // The driver list mixes a number and an unrelated path with the ALVR one, so the provider must
  // skip both to report the third entry. The test creates none of these driver folders.
  write(root() + "/config/openvr/openvrpaths.vrpath",
        R"({"runtime":[")" + common + R"(/SteamVR"],"external_drivers":[7,"/opt/Other","/opt/Tools/ALVR/Driver"]})");
  // An empty file stands for the hub. The registry value that leads to it has blanks around it,
  // quotes and a trailing ",0", all of which must be stripped to get the bare path expected below.
  const std::string hub = root() + "/hub/unityhub";
  write(hub, "");
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Unity Technologies - Hub";
  // The subkeys used below are 0000 and 0003. The gap means that a search which stops at the first
  // missing number would lose the second adapter.
  const std::string gpu_class = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
  // Both texts go through q(), so paths with backslashes and the quoted icon value remain valid
  // JSON.
  auto value = [](const std::string& name, const std::string& data) {
    return R"({"name":)" + q(name) + R"(,"type":"REG_SZ","data":)" + q(data) + "}";
  };
  // The OpenXR runtime is registered for the user only, so the provider must go past the
  // machine-wide key to find it. The product name is expected back as stored, whatever the build
  // number says.
  write(root() + "/registry.json",
        R"({"keys":[)"
        R"({"hive":"HKCU","key":"SOFTWARE\\Khronos\\OpenXR\\1","values":[)" + value("ActiveRuntime", manifest) + "]},"
        R"({"hive":"HKLM","key":"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion","values":[)" +
            value("ProductName", "Windows 10 Pro") + "," + value("DisplayVersion", "23H2") + "," +
            value("CurrentBuildNumber", "22631") + "]},"
        R"({"hive":"HKLM","key":)" + q(gpu_class + "\\0000") + R"(,"values":[)" +
            value("DriverDesc", "NVIDIA GeForce RTX 4070") + "]},"
        R"({"hive":"HKLM","key":)" + q(gpu_class + "\\0003") + R"(,"values":[)" +
            value("DriverDesc", "Virtual Display Adapter") + "]},"
        R"({"hive":"HKCU","key":)" + q(uninstall) + R"(,"values":[)" + value("DisplayIcon", " \"" + hub + "\",0 ") +
            "]}]}");
  const std::string editors = home() + "/Unity/Hub/Editor";
  mkdir(editors + "/2019.4.31f1/Editor");
  mkdir(editors + "/2022.3.22f1/Editor");
  // Not an editor version, so it must not show up among the editors.
  mkdir(editors + "/notes");
  // Prints "  1.2.3", a carriage return, a newline and more text. The expected version 1.2.3 needs
  // the first line alone, trimmed at both ends.
  write(root() + "/bin/vpm", "#!/bin/sh\nprintf '  1.2.3\\r\\nmore'\n", true);
  const std::string settings = root() + "/data/VRChatCreatorCompanion/settings.json";
  // The two projects do not exist on disk, yet the expected count is 2: the item counts what the
  // settings list.
  write(settings, R"({"userProjects":["/p/Avatar","/p/Old"],"unityEditors":[]})");
  // Must stay alive until snapshot returns, since leaving its scope closes the port.
  LoopbackPort open;

  // The data folder is moved away from the home's .local/share, so the settings are found through
  // XDG_DATA_HOME while Steam is still found through HOME.
  const auto line = snapshot({{"XDG_DATA_HOME", root() + "/data"},
                              {"XDG_CONFIG_HOME", root() + "/config"},
                              {"PATH", root() + "/bin:/usr/bin:/bin"},
                              {"QOR_TEST_REGISTRY_FILE", root() + "/registry.json"},
                              {"QOR_TEST_CONNECT_TO", open.connect_to()}});

  // Steam's own library comes first and once, although the library list names it too. The items
  // for missing headsets report these same roots as searched.
  const std::string roots = "[" + q(common) + "," + q(library_common) + "]";
  std::vector<std::string> items = {
      item("steam", "play", "detected", R"({"path":)" + q(steam) + R"(,"libraryRoots":)" + roots + "}"),
      item("vrchat", "play", "detected", R"({"exe":)" + q(library_common + "/VRChat/VRChat.exe") + "}"),
      item("steamvr", "play", "detected", R"({"root":)" + q(common + "/SteamVR") + "}"),
      item("openxr_runtime", "play", "detected",
           R"({"activeRuntimePath":)" + q(manifest) + R"(,"runtimeName":"SteamVR"})"),
  };
  for (auto& i : runtime_items(true)) items.push_back(i);
  items.push_back(item("alvr", "play", "detected", R"({"registeredDriver":"/opt/Tools/ALVR/Driver"})"));
  items.push_back(item("psvr2", "play", "not_detected", R"({"searchedRoots":)" + roots + "}"));
  items.push_back(item("bigscreen_beyond", "play", "not_detected", R"({"searchedRoots":)" + roots + "}"));
  for (auto& i : runtime_items(false)) items.push_back(i);
  items.push_back(item("network", "play", "detected", R"({"reachable":["vrchat.com:443"],"unreachable":[]})"));
  items.push_back(item("windows", "play", "detected",
                       R"({"productName":"Windows 10 Pro","displayVersion":"23H2","build":"22631"})"));
  items.push_back(item("gpu", "play", "detected", R"({"gpus":["NVIDIA GeForce RTX 4070","Virtual Display Adapter"]})"));
  items.push_back(disk("play"));
  items.push_back(item("unity_hub", "create", "detected",
                       R"({"exe":)" + q(hub) + R"(,"via":"registry","registryKey":)" + q("HKCU\\" + uninstall) + "}"));
  // The editor for production comes first, although the folders were created in the opposite
  // order.
  items.push_back(item(
      "unity_editors", "create", "detected",
      R"({"root":)" + q(editors) + R"(,"productionTarget":"2022.3.22f1","editors":[)"
      R"({"version":"2022.3.22f1","path":)" + q(editors + "/2022.3.22f1") +
          R"(,"classification":"production_target","guidanceCode":"qor.env_managers.editor_production_target"},)"
      R"({"version":"2019.4.31f1","path":)" + q(editors + "/2019.4.31f1") +
          R"(,"classification":"migration_source","guidanceCode":"qor.env_managers.editor_migration_source"}]})"));
  // QOR_VERSION must be a string literal, since it is joined with its neighbours when compiled.
  // The stand-alone client is reported by its bare name, not by its path.
  items.push_back(item("vpm", "create", "detected",
                       R"({"embedded":{"library":"qor-vpm-lib","version":")" QOR_VERSION R"("},)"
                       R"("standaloneCli":{"state":"detected","exe":"vpm","version":"1.2.3"}})"));
  items.push_back(item("vcc", "create", "detected",
                       R"({"settingsPath":)" + q(settings) + R"(,"projectsSource":"userProjects",)"
                       R"("registeredProjects":2,"registeredFolders":0,"diagnostics":[]})"));
  items.push_back(disk("create"));
  // Checks the expected list itself: 4 leading items, 4 runtimes, 3 around ALVR, 3 more runtimes
  // and 9 from the network to the last disk item make 23.
  ASSERT_EQ(items.size(), 23u);
  // Compares one whole line, so a change in field order or spacing fails as much as a wrong value.
  EXPECT_EQ(line, reply(items));
}

TEST_F(EnvironmentSnapshotEndToEnd, EmptyHome) {
  LoopbackPort refused;
  // Closing before the run leaves a port that was just free and has no listener, so the connection
  // is refused quickly instead of timing out.
  refused.close();
  // The empty folder is the whole PATH, so a client installed on the test computer cannot be found
  // by accident.
  mkdir(root() + "/bin");
  const auto line = snapshot({{"PATH", root() + "/bin"}, {"QOR_TEST_CONNECT_TO", refused.connect_to()}});

  // Already quoted by q(), unlike the variable of the same name in the other test, so it goes into
  // the array as it is.
  const std::string common = q(home() + "/.local/share/Steam/steamapps/common");
  const std::string searched = R"({"searchedRoots":[)" + common + "]}";
  // Pasted into JSON without q(), so each backslash of the key must already be doubled in the
  // text. That takes four in an ordinary literal.
  const std::string uninstall = "SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Unity Technologies - Hub";
  // Items that find nothing still say where they looked, so the expected facts hold the registry
  // keys and folders in search order.
  std::vector<std::string> items = {
      item("steam", "play", "not_detected",
           R"({"registryKey":"HKLM\\SOFTWARE\\WOW6432Node\\Valve\\Steam:InstallPath","searchedCandidates":[)" +
               q(home() + "/.local/share/Steam") + "]}"),
      item("vrchat", "play", "not_detected", searched),
      item("steamvr", "play", "not_detected", searched),
      item("openxr_runtime", "play", "not_detected",
           R"({"registryKeys":["HKLM\\SOFTWARE\\Khronos\\OpenXR\\1:ActiveRuntime",)"
           R"("HKCU\\SOFTWARE\\Khronos\\OpenXR\\1:ActiveRuntime"]})"),
  };
  for (auto& i : runtime_items(true)) items.push_back(i);
  items.push_back(item("alvr", "play", "not_detected", R"({"searchedCandidates":[)" + q(home() + "/alvr") + "]}"));
  items.push_back(item("psvr2", "play", "not_detected", searched));
  items.push_back(item("bigscreen_beyond", "play", "not_detected", searched));
  for (auto& i : runtime_items(false)) items.push_back(i);
  items.push_back(item("network", "play", "not_detected", R"({"reachable":[],"unreachable":["vrchat.com:443"]})"));
  items.push_back(
      item("windows", "play", "not_detected", R"({"registryKey":"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"})"));
  items.push_back(item("gpu", "play", "not_detected", R"({"gpus":[]})"));
  // Detected even for an empty home, because the volume exists whatever it contains.
  items.push_back(disk("play"));
  items.push_back(item("unity_hub", "create", "not_detected",
                       R"({"candidates":["/opt/unityhub/unityhub"],"registryKeys":["HKCU\\)" + uninstall +
                           R"(","HKLM\\)" + uninstall + R"(","HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\)"
                           R"(CurrentVersion\\Uninstall\\Unity Technologies - Hub"]})"));
  items.push_back(item("unity_editors", "create", "not_detected", R"({"root":)" + q(home() + "/Unity/Hub/Editor") + "}"));
  // The embedded library is enough for "detected". The missing client shows only in its own state,
  // and its version field is left out rather than null.
  items.push_back(item("vpm", "create", "detected",
                       R"({"embedded":{"library":"qor-vpm-lib","version":")" QOR_VERSION R"("},)"
                       R"("standaloneCli":{"state":"not_detected","exe":"vpm"}})"));
  // Here the absent paths are null and the counts 0, so the fields stay the same as when settings
  // exist.
  items.push_back(item("vcc", "create", "not_detected",
                       R"({"settingsPath":null,"projectsSource":null,"registeredProjects":0,"registeredFolders":0,)"
                       R"("diagnostics":[]})"));
  items.push_back(disk("create"));
  ASSERT_EQ(items.size(), 23u);
  EXPECT_EQ(line, reply(items));
}

}  // namespace
}  // namespace qor::e2e
