/*
 * Exercises a persistent key/value store against real files in a temporary folder and checks both
 * sides of it: the bytes left on disk and the warnings printed to standard output. A typical test
 * puts something at state.json, constructs the store, which loads at that moment, then calls Set
 * or SetMany, which save through state.json.tmp and a rename. Output capture therefore has to
 * start before the constructor whenever load warnings matter. Failures are provoked with real
 * obstacles such as folders in the way, removed permissions and a file size limit, so cleanup must
 * undo these before anything can be deleted.
 */
#include "state/StateManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class StateManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("tarvio-state-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Some tests take the write permission off the folder, and without giving it back remove_all
    // could not delete the entries inside. The error_code overloads keep a failed cleanup from
    // throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel = "state.json") const { return (dir_ / rel).string(); }
  // The stream is a temporary, so it is flushed and closed before the function returns and a store
  // built on the next line sees the complete text. Binary mode keeps the byte count exact, which
  // the size limit tests depend on.
  void Write(const std::string& text, const std::string& rel = "state.json") const {
    std::ofstream(Path(rel), std::ios::binary) << text;
  }
  // A file that is missing or cannot be opened gives an empty string, not an error.
  std::string Read(const std::string& rel = "state.json") const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

// Counts matches that do not overlap, since the search resumes behind each hit: "aa" occurs twice
// in "aaaa". `what` must not be empty, or the position would not advance and the loop would not
// end.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

#ifndef _WIN32
// Root reads and moves files whatever their mode.
bool RunningAsRoot() { return ::geteuid() == 0; }
#endif

constexpr std::size_t kMiB = 1024 * 1024;

// A valid state object padded with blanks to exactly `size` bytes.
std::string PaddedObject(std::size_t size) {
  // This text is 25 characters long and `size` must not be smaller, because the unsigned
  // subtraction below would wrap around. For 1 MiB, 1048576 - 25 = 1048551 blanks follow. Blanks
  // after a JSON value are legal, so the padding changes the size and nothing else.
  std::string text = R"({"lastSampleRate": 44100})";
  text.append(size - text.size(), ' ');
  return text;
}

TEST_F(StateManagerTest, FirstStartUsesDefaultsAndFirstSetCreatesFolderAndFile) {
  // None of the folders below the test folder exist yet, so loading has to accept a missing path
  // without a warning and the first save has to create the whole chain.
  const std::string nested = Path("a/b/TarvioBridge/state.json");
  testing::internal::CaptureStdout();
  StateManager state(nested);
  EXPECT_EQ(state.Get<std::uint32_t>("lastSampleRate", 48000), 48000u);
  EXPECT_EQ(state.Get<std::string>("lastBackendId", "audiograph"), "audiograph");
  EXPECT_TRUE(state.Get<json>("lastPlayback", json()).is_null());
  state.Set<std::string>("lastBackendId", "wasapi_exclusive");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Only the key that was set is in the file: the fallbacks handed to Get above are returned to
  // the caller but not stored.
  EXPECT_EQ(Read("a/b/TarvioBridge/state.json"), "{\n  \"lastBackendId\": \"wasapi_exclusive\"\n}");
  EXPECT_FALSE(fs::exists(nested + ".tmp"));
}

TEST_F(StateManagerTest, FileHasSortedKeysTwoBlankIndentRawUtf8AndNoTrailingNewline) {
  // Keys are out of order at both levels and the text is compact, so the expected output can only
  // come from sorting and reformatting the whole document, including the part the test does not
  // set.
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
  struct Case {
    const char* key;
    std::uint32_t expected;
  };
  // Numeric strings are parsed, fractions are cut off (44100.9 gives 44100) and booleans become 1
  // or 0. Integers are reduced modulo 2^32 and not rejected: -1 gives 4294967295 and 4294967296
  // gives 0. Objects, null and missing keys give the fallback.
  const Case cases[] = {{"str", 48000}, {"frac", 44100}, {"neg", 4294967295u}, {"yes", 1},        {"no", 0},
                        {"obj", 48000}, {"null", 48000}, {"big", 0},           {"missing", 48000}};
  for (const auto& c : cases) {
    EXPECT_EQ(state.Get<std::uint32_t>(c.key, 48000), c.expected) << c.key;
  }
  // Conversion does not run the other way: a number requested as a string gives the fallback.
  EXPECT_EQ(state.Get<std::string>("frac", "dflt"), "dflt");
  EXPECT_EQ(state.Get<std::string>("str", "dflt"), "48000");
  // A key that is present with a null value counts as found when json is requested, so null comes
  // back and not the fallback.
  EXPECT_EQ(state.Get<json>("null", json("dflt")), json());
}

TEST_F(StateManagerTest, NonObjectFilesStartEmptySilentlyAndCorruptFilesWarn) {
  struct Case {
    const char* text;
    bool warns;
  };
  // Valid JSON that is not an object is dropped silently, while text that fails to parse warns. An
  // empty file belongs to the second group, as do a trailing comma and a second value after the
  // first.
  const Case cases[] = {{"[]", false},      {"42", false},         {"null", false}, {"", true},
                        {"not json", true}, {"{\"a\": 1,}", true}, {"{} {}", true}};
  // A value nested far deeper than anything the program stores would overflow the stack
  // when read or saved, so the file counts as corrupt.
  const std::string deep = "{\"lastPlayback\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The case keeps only a pointer, so `deep` has to stay alive until the loop is done.
  all.push_back({deep.c_str(), true});
  for (const auto& c : all) {
    Write(c.text);
    testing::internal::CaptureStdout();
    StateManager state(Path());
    const std::string out = testing::internal::GetCapturedStdout();
    // One corrupt text contains "a": 1 before its syntax error; getting 7 shows that nothing
    // parsed before the error is kept.
    EXPECT_EQ(state.Get<std::uint32_t>("a", 7), 7u) << c.text;
    const std::string warn = "WARN  StateManager: state.json is corrupt, starting fresh: ";
    if (c.warns) {
      EXPECT_NE(out.find(warn), std::string::npos) << c.text << ": " << out;
      EXPECT_GT(out.size(), out.find(warn) + warn.size() + 1) << "parser message missing";
    } else {
      EXPECT_EQ(out, "") << c.text;
    }
    if (c.warns) {
      // Kept aside for the user, out of the way of the next save.
      EXPECT_NE(out.find("; moved it to " + Path("state.json.bad")), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(Path()));
      EXPECT_EQ(Read("state.json.bad"), c.text);
    } else {
      // Not one of ours, but harmless: the next save replaces it.
      EXPECT_EQ(Read(), c.text);
    }
  }
}

TEST_F(StateManagerTest, FailedRenameWarnsKeepsTmpAndRetriesWithFullData) {
  // The store is built while the path is still free. Were the folder there already, loading would
  // move it aside and the rename under test would succeed.
  StateManager state(Path());
  fs::create_directories(Path("state.json/blocker"));  // a folder in the way: rename must fail
  testing::internal::CaptureStdout();
  state.Set<std::uint32_t>("lastSampleRate", 96000);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN  StateManager: failed to rename " + Path() + ".tmp to " + Path()), std::string::npos) << out;
  EXPECT_EQ(Read("state.json.tmp"), "{\n  \"lastSampleRate\": 96000\n}");
  EXPECT_EQ(state.Get<std::uint32_t>("lastSampleRate", 0), 96000u);

  fs::remove_all(Path("state.json"));
  state.Set<std::string>("lastBackendId", "wasapi_shared");
  // Both keys arrive although only one was set after the obstacle went away, because a save writes
  // the complete state from memory and not just the latest change.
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
    // Without the write permission no new file can be created here, while read and search
    // permission still let the store find out that state.json does not exist.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  StateManager state(Path());
  testing::internal::CaptureStdout();
  state.Set<std::uint32_t>("lastJitterBufferMs", 60);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN  StateManager: failed to open " + Path() + ".tmp for writing"), std::string::npos) << out;
  EXPECT_EQ(state.Get<std::uint32_t>("lastJitterBufferMs", 0), 60u);
}

TEST_F(StateManagerTest, SetManyWritesItsKeysTogetherInOneSave) {
  Write(
      R"({"lastBackendId": "wasapi_shared", "lastPlayback": {"deviceId": "old"}, "lastCapture": {"deviceId": "oldmic"}})");
  StateManager state(Path());
  // A null value is stored as JSON null and does not remove the key, and keys not named in the
  // call keep their values.
  state.SetMany({{"lastPlayback", json{{"deviceId", "spk"}}}, {"lastCapture", nullptr}});
  EXPECT_EQ(json::parse(Read()), (json{{"lastBackendId", "wasapi_shared"},
                                       {"lastPlayback", {{"deviceId", "spk"}}},
                                       {"lastCapture", nullptr}}));
  EXPECT_FALSE(fs::exists(Path("state.json.tmp")));

  // With the rename failing, each save reports once: one report for the pair, and the
  // temporary file holds both new values.
  fs::remove(Path());
  fs::create_directories(Path("state.json/blocker"));
  testing::internal::CaptureStdout();
  state.SetMany({{"lastPlayback", json{{"deviceId", "hp"}}}, {"lastCapture", json{{"deviceId", "mic"}}}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "StateManager: failed to rename"), 1u) << out;
  const json tmp = json::parse(Read("state.json.tmp"));
  EXPECT_EQ(tmp.at("lastPlayback"), (json{{"deviceId", "hp"}}));
  EXPECT_EQ(tmp.at("lastCapture"), (json{{"deviceId", "mic"}}));
}

#ifndef _WIN32
TEST_F(StateManagerTest, FailedWriteWarnsAndLeavesStateJsonAsItWas) {
  StateManager state(Path());
  state.Set<std::string>("lastBackendId", "wasapi_shared");
  const std::string before = Read();

  // Files may grow to 4 KiB only, and going past that fails the write (EFBIG) instead of
  // raising SIGXFSZ. The captured log stays far below the limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process can
  // raise the soft one again afterwards.
  small.rlim_cur = 4096;
  const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStdout();
  state.Set<std::string>("note", std::string(8192, 'x'));
  const std::string out = testing::internal::GetCapturedStdout();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The size limit and the signal handler apply to the whole process, so both are restored before
  // the checks and before the later save, which needs more than 4096 bytes.
  std::signal(SIGXFSZ, savedHandler);

  EXPECT_NE(out.find("WARN  StateManager: failed to write " + Path() + ".tmp"), std::string::npos) << out;
  // After a failed write the rename must not be tried, as it would replace a good state.json with
  // a truncated one.
  EXPECT_EQ(out.find("failed to rename"), std::string::npos) << out;
  EXPECT_EQ(Read(), before);
  // The value stays in memory and goes out with the next save.
  state.Set<std::uint32_t>("lastSampleRate", 44100);
  EXPECT_EQ(json::parse(Read()).at("note").get<std::string>().size(), 8192u);
}
#endif

// Whatever sits at state.json that is not a small regular file is reported with the
// reason, kept aside as state.json.bad (replacing an older one, even of another kind) and
// replaced by a fresh file at the next save. Nothing of it is read.
TEST_F(StateManagerTest, UnusableFilesAreMovedAsideWithTheReason) {
  const std::string notRegular = "StateManager: state.json is not a regular file, starting fresh: " + Path();
  const std::string tooLarge = "StateManager: state.json is larger than 1 MiB, starting fresh: " + Path();
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be made on this system
    std::string warn;
    // Type of the kept entry itself, without following links: a link has to be moved as a link,
    // not as a copy of its target.
    fs::file_type keptAs;
  };
  const Case cases[] = {
      {"a folder", [&] { return fs::create_directories(Path("state.json/inner")); }, notRegular,
       fs::file_type::directory},
#ifndef _WIN32
      {"a FIFO", [&] { return ::mkfifo(Path().c_str(), 0644) == 0; }, notRegular, fs::file_type::fifo},
      {"a link to an endless device",
       [&] {
         // The entry is a link, but the expected reason is that it is not a regular file, so the
         // check has to look at the link's target. Reading this target would never reach an end.
         fs::create_symlink("/dev/zero", Path());
         return true;
       },
       notRegular, fs::file_type::symlink},
      {"a file nobody may read",
       [&] {
         Write(R"({"lastSampleRate": 44100})");
         fs::permissions(Path(), fs::perms::none);
         return !RunningAsRoot();  // root reads it anyway
       },
       "StateManager: state.json cannot be read (Permission denied), starting fresh: " + Path(),
       fs::file_type::regular},
      {"a link to itself",  // unreadable for root too
       [&] {
         fs::create_symlink("state.json", Path());
         return true;
       },
       "StateManager: state.json cannot be read (Too many levels of symbolic links), starting fresh: " + Path(),
       fs::file_type::symlink},
#endif
      {"a 200 MiB file",
       [&] {
         Write(R"({"lastSampleRate": 44100})");
         // The file still begins with a valid object, but it must be turned down for its size
         // before its content matters.
         fs::resize_file(Path(), 200 * kMiB);  // sparse
         return true;
       },
       tooLarge, fs::file_type::regular},
      {"one byte over 1 MiB",
       [&] {
         // The content would parse, so only the size limit can reject it. Together with the test
         // for exactly 1 MiB this pins the limit: 1048576 bytes are accepted, 1048577 are not.
         Write(PaddedObject(kMiB + 1));
         return true;
       },
       tooLarge, fs::file_type::regular},
      {"a corrupt file",
       [&] {
         Write(R"({"lastSampleRate": )");
         return true;
       },
       "StateManager: state.json is corrupt, starting fresh: [json.exception.parse_error", fs::file_type::regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous round left behind. Permissions come first so that a locked folder
    // can be emptied, and errors are ignored because the names may not exist.
    for (const char* name : {"state.json", "state.json.bad"}) {
      fs::permissions(Path(name), fs::perms::owner_all, ec);
      fs::remove_all(Path(name), ec);
    }
    // In the folder case a directory has to take the place of this plain file, which a POSIX
    // rename alone refuses to do.
    Write("older", "state.json.bad");
    if (!c.make()) {
      std::printf("[ SKIPPED  ] %s: cannot be made here (running as root)\n", c.name);
      continue;
    }

    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    StateManager state(Path());
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string out = testing::internal::GetCapturedStdout();

    // Guards against loading that reads through a huge or endless source. Opening a FIFO for
    // reading in the ordinary way would even block until a writer appears.
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(Count(out, "WARN  "), 1u) << out;
    EXPECT_NE(out.find("WARN  " + c.warn), std::string::npos) << out;
    EXPECT_NE(out.find("; moved it to " + Path("state.json.bad") + "\n"), std::string::npos) << out;
    EXPECT_EQ(fs::symlink_status(Path("state.json.bad")).type(), c.keptAs);
    // Looks at the name itself. A plain exists() follows links and would miss one left behind that
    // leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path())));
    // Several of the files contain 44100, so getting the fallback shows that their content was not
    // used.
    EXPECT_EQ(state.Get<std::uint32_t>("lastSampleRate", 48000), 48000u);

    state.Set<std::string>("lastBackendId", "wasapi_shared");
    // The save must create a new regular file under this name and not write through a link to its
    // target.
    EXPECT_EQ(fs::symlink_status(Path()).type(), fs::file_type::regular);
    EXPECT_EQ(Read(), "{\n  \"lastBackendId\": \"wasapi_shared\"\n}");
  }
}

TEST_F(StateManagerTest, AFileOfExactly1MiBIsRead) {
  Write(PaddedObject(kMiB));
  testing::internal::CaptureStdout();
  StateManager state(Path());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(state.Get<std::uint32_t>("lastSampleRate", 48000), 44100u);
}

// A file that can be neither used nor moved aside is the user's only copy of it: the store
// says so once, runs on its defaults in memory and never writes over it.
TEST_F(StateManagerTest, AFileThatCanBeNeitherUsedNorMovedIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be made on this system
    std::string warn;
    std::function<bool()> untouched;
  };
  const Case cases[] = {
      {"a folder, with a full folder of kept files in the way",
       [&] {
         fs::create_directories(Path("state.json/inner"));
         // A rename cannot replace a folder that has something in it, which makes the move aside
         // fail.
         fs::create_directories(Path("state.json.bad/older"));
         return true;
       },
       "StateManager: state.json is not a regular file, starting fresh: " + Path(),
       [&] { return fs::is_directory(Path("state.json/inner")); }},
#ifndef _WIN32
      {"an unreadable file in a read-only folder",
       [&] {
         Write(R"({"lastSampleRate": 44100})");
         fs::permissions(Path(), fs::perms::none);
         // The folder is locked last, since the file has to be created in it first. Moving the
         // file away needs write permission on the folder, so the store can neither read the file
         // nor move it.
         fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
         return !RunningAsRoot();  // root reads and moves it anyway
       },
       "StateManager: state.json cannot be read (Permission denied), starting fresh: " + Path(),
       [&] {
         // Permissions have to be given back before reading, otherwise Read would return an empty
         // string and the comparison would fail.
         fs::permissions(dir_, fs::perms::owner_all);
         fs::permissions(Path(), fs::perms::owner_all);
         return Read() == R"({"lastSampleRate": 44100})";
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The folder is unlocked before its entries are removed; while it is read-only the removals
    // would fail, and `ec` would hide that.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    for (const char* name : {"state.json", "state.json.bad", "state.json.tmp"}) {
      fs::permissions(Path(name), fs::perms::owner_all, ec);
      fs::remove_all(Path(name), ec);
    }
    if (!c.make()) {
      std::printf("[ SKIPPED  ] %s: cannot be made here (running as root)\n", c.name);
      continue;
    }

    testing::internal::CaptureStdout();
    StateManager state(Path());
    state.Set<std::uint32_t>("lastSampleRate", 96000);
    state.SetMany({{"lastPlayback", json{{"deviceId", "spk"}}}, {"lastCapture", nullptr}});
    const std::string out = testing::internal::GetCapturedStdout();

    // The capture spans the load and two later saves, so a count of one means the saves stay quiet
    // after the warning given at load.
    EXPECT_EQ(Count(out, "WARN  "), 1u) << out;
    EXPECT_NE(out.find("WARN  " + c.warn + "; it could not be moved to " + Path("state.json.bad") +
                       " either, so it is left untouched and settings are not saved until the next start\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(state.Get<std::uint32_t>("lastSampleRate", 0), 96000u);  // in memory
    // Saving is switched off entirely: not even the temporary file is written.
    EXPECT_FALSE(fs::exists(Path("state.json.tmp")));
    EXPECT_TRUE(c.untouched());
  }
}

}  // namespace
