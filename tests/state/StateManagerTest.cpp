#include "state/StateManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class StateManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvio-state-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel = "state.json") const { return (dir_ / rel).string(); }
  void Write(const std::string& text) const { std::ofstream(Path(), std::ios::binary) << text; }
  std::string Read(const std::string& rel = "state.json") const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

TEST_F(StateManagerTest, FirstStartUsesDefaultsAndFirstSetCreatesFolderAndFile) {
  const std::string nested = Path("a/b/TarvioBridge/state.json");
  testing::internal::CaptureStdout();
  StateManager state(nested);
  EXPECT_EQ(state.Get<std::uint32_t>("lastSampleRate", 48000), 48000u);
  EXPECT_EQ(state.Get<std::string>("lastBackendId", "audiograph"), "audiograph");
  EXPECT_TRUE(state.Get<json>("lastPlayback", json()).is_null());
  state.Set<std::string>("lastBackendId", "wasapi_exclusive");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Read("a/b/TarvioBridge/state.json"), "{\n  \"lastBackendId\": \"wasapi_exclusive\"\n}");
  EXPECT_FALSE(fs::exists(nested + ".tmp"));
}

TEST_F(StateManagerTest, FileHasSortedKeysTwoBlankIndentRawUtf8AndNoTrailingNewline) {
  Write(R"({"zeta": {"b": 1, "a": [1, 2]}, "alpha": "x"})");
  StateManager state(Path());
  state.Set<json>("lastPlayback", json{{"deviceId", "{0.0.0.00000000}.{ä}"}, {"channels", 2}});
  state.Set<std::uint32_t>("lastSampleRate", 44100);
  EXPECT_EQ(Read(),
            "{\n"
            "  \"alpha\": \"x\",\n"
            "  \"lastPlayback\": {\n"
            "    \"channels\": 2,\n"
            "    \"deviceId\": \"{0.0.0.00000000}.{ä}\"\n"
            "  },\n"
            "  \"lastSampleRate\": 44100,\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // A fresh store reads back what was written, unknown keys included.
  StateManager again(Path());
  EXPECT_EQ(again.Get<std::string>("alpha", ""), "x");
  EXPECT_EQ(again.Get<json>("zeta", json())["a"], json({1, 2}));
}

TEST_F(StateManagerTest, UnsignedConversionRules) {
  Write(R"({"str": "48000", "frac": 44100.9, "neg": -1, "yes": true, "no": false,
            "obj": {}, "null": null, "big": 4294967296})");
  StateManager state(Path());
  struct Case { const char* key; std::uint32_t expected; };
  const Case cases[] = {
      {"str", 48000}, {"frac", 44100}, {"neg", 4294967295u}, {"yes", 1}, {"no", 0},
      {"obj", 48000}, {"null", 48000}, {"big", 0}, {"missing", 48000}};
  for (const auto& c : cases) {
    EXPECT_EQ(state.Get<std::uint32_t>(c.key, 48000), c.expected) << c.key;
  }
  EXPECT_EQ(state.Get<std::string>("frac", "dflt"), "dflt");
  EXPECT_EQ(state.Get<std::string>("str", "dflt"), "48000");
  EXPECT_EQ(state.Get<json>("null", json("dflt")), json());
}

TEST_F(StateManagerTest, NonObjectFilesStartEmptySilentlyAndCorruptFilesWarn) {
  struct Case { const char* text; bool warns; };
  const Case cases[] = {{"[]", false}, {"42", false}, {"null", false},
                        {"", true}, {"not json", true}, {"{\"a\": 1,}", true}, {"{} {}", true}};
  // A value nested far deeper than anything the program stores would overflow the stack
  // when read or saved, so the file counts as corrupt.
  const std::string deep = "{\"lastPlayback\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({deep.c_str(), true});
  for (const auto& c : all) {
    Write(c.text);
    testing::internal::CaptureStdout();
    StateManager state(Path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.Get<std::uint32_t>("a", 7), 7u) << c.text;
    const std::string warn = "WARN  StateManager: state.json is corrupt, starting fresh: ";
    if (c.warns) {
      EXPECT_NE(out.find(warn), std::string::npos) << c.text << ": " << out;
      EXPECT_GT(out.size(), out.find(warn) + warn.size() + 1) << "parser message missing";
    } else {
      EXPECT_EQ(out, "") << c.text;
    }
    // The bad file stays until the next save replaces it.
    EXPECT_EQ(Read(), c.text);
  }
}

TEST_F(StateManagerTest, FailedRenameWarnsKeepsTmpAndRetriesWithFullData) {
  fs::create_directories(Path("state.json/blocker"));  // a folder in the way: rename must fail
  StateManager state(Path());
  testing::internal::CaptureStdout();
  state.Set<std::uint32_t>("lastSampleRate", 96000);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN  StateManager: failed to rename " + Path() + ".tmp to " + Path()),
            std::string::npos) << out;
  EXPECT_EQ(Read("state.json.tmp"), "{\n  \"lastSampleRate\": 96000\n}");
  EXPECT_EQ(state.Get<std::uint32_t>("lastSampleRate", 0), 96000u);

  fs::remove_all(Path("state.json"));
  state.Set<std::string>("lastBackendId", "wasapi_shared");
  EXPECT_EQ(Read(), "{\n  \"lastBackendId\": \"wasapi_shared\",\n  \"lastSampleRate\": 96000\n}");
}

TEST_F(StateManagerTest, UnopenableTemporaryFileWarns) {
#ifdef _WIN32
  const bool permissionsBind = false;  // no POSIX folder permissions
#else
  const bool permissionsBind = ::geteuid() != 0;  // root ignores them
#endif
  if (!permissionsBind) {
    // Use a folder where the tmp name is taken by a folder instead.
    fs::create_directories(Path("state.json.tmp"));
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  StateManager state(Path());
  testing::internal::CaptureStdout();
  state.Set<std::uint32_t>("lastJitterBufferMs", 60);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN  StateManager: failed to open " + Path() + ".tmp for writing"),
            std::string::npos) << out;
  EXPECT_EQ(state.Get<std::uint32_t>("lastJitterBufferMs", 0), 60u);
}

}  // namespace
