/*
 * Exercises the platform layer against the real system: locks, thread names, child processes,
 * files, paths, libraries, clocks and environment variables. The file tests share a fixture that
 * gives each test its own directory, so names such as "a" or "src" never clash between tests.
 * Where a test checks the cause of a failure, it reads the last error right after the failing
 * call, before another call can change it. Threads are joined before their results are compared.
 */
#include "TYNSystem.h"

#include "ScopedEnv.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The system error of a name that is taken already.
#ifdef _WIN32
constexpr unsigned long kExists = 183; // ERROR_ALREADY_EXISTS
#else
constexpr unsigned long kExists = EEXIST;
#endif

// A fresh directory under the system temporary directory, removed with its files at the end.
class FileUtilities : public testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no file test runs without
    // its directory.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string File(const char* name) const { return (dir_ / name).string(); }
    TYNUnicodeString Path(const char* name) const { return TYNUnicodeString(File(name)); }
    void Write(const char* name, const std::string& content) { plxtest::writeFile(dir_ / name, content); }
    std::string Read(const char* name) const { return plxtest::readFile(dir_ / name); }
    plxtest::TempDir dir_{std::filesystem::temp_directory_path(), "tyn-system"};
};

TEST(Mutex, CreatedHeldIsReleasedByCreatorThenLockedAndDestroyedByAnotherThread) {
    // The mutex is on the heap because the other thread ends its life; this thread must not touch
    // it after Unlock().
    auto* mutex = new TYNMutex(1, 1, 0);
    EXPECT_TRUE(mutex->IsLocked());
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        mutex->Lock();
        acquired = true;
        delete mutex; // a holder that is not the creator may end it
    });
    // Gives the other thread time to reach Lock(). A slow start cannot fail the test, since
    // acquired then stays false anyway; the pause only makes a broken lock likelier to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load()); // still held by this thread
    mutex->Unlock();
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST(Mutex, DefaultIsFreeAndExcludesOtherThreads) {
    TYNMutex mutex;
    EXPECT_FALSE(mutex.IsLocked());
    // A plain int, so only the mutex keeps increments from being lost: 4 threads times 1000 rounds
    // must give exactly 4000.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                mutex.Lock();
                ++counter;
                mutex.Unlock();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 4000);
}

#ifndef NDEBUG
TEST(CheckedMutex, KnowsItsHolderThroughLocksAndWaits) {
    TYNCheckedMutex mutex;
    std::condition_variable changed;
    bool ready = false;
    EXPECT_FALSE(mutex.HeldByCurrentThread());
    {
        std::lock_guard<TYNCheckedMutex> lock(mutex);
        EXPECT_TRUE(mutex.HeldByCurrentThread());
        bool heldElsewhere = true;
        std::thread([&] { heldElsewhere = mutex.HeldByCurrentThread(); }).join();
        EXPECT_FALSE(heldElsewhere) << "another thread does not hold it";
    }
    EXPECT_FALSE(mutex.HeldByCurrentThread());

    // While this thread waits, the notifier holds the lock; after the wait this thread does.
    std::unique_lock<TYNCheckedMutex> lock(mutex);
    bool notifierHeld = false;
    // This thread already holds the lock, so the notifier blocks until Wait() gives it up. Thus
    // ready cannot turn true before the wait begins, and the wait really has to hand the lock over
    // and take it back.
    std::thread notifier([&] {
        std::lock_guard<TYNCheckedMutex> inner(mutex);
        notifierHeld = mutex.HeldByCurrentThread();
        ready = true;
        changed.notify_all();
    });
    mutex.Wait(changed, lock, [&] { return ready; });
    EXPECT_TRUE(mutex.HeldByCurrentThread());
    // The predicate is never true, so only the 10 millisecond limit can end this wait.
    EXPECT_FALSE(mutex.WaitFor(changed, lock, std::chrono::milliseconds(10), [] { return false; }));
    EXPECT_TRUE(mutex.HeldByCurrentThread()) << "a wait that timed out holds the lock again";
    lock.unlock();
    notifier.join();
    EXPECT_TRUE(notifierHeld);
    EXPECT_FALSE(mutex.HeldByCurrentThread());
}

TEST(CheckedMutexDeathTest, AssertingAnUnheldLockAborts) {
    TYNCheckedMutex mutex;
    // EXPECT_DEATH runs the statement in a child process and matches the text against its stderr,
    // so the abort leaves this process running.
    EXPECT_DEATH(TYN_ASSERT_HELD(mutex), "HeldByCurrentThread");
}
#endif

TEST(ThreadName, NamesAThreadWithItsFirstFifteenCharacters) {
    std::promise<void> named;
    std::future<void> namedSeen = named.get_future();
    std::string seen;
    std::thread thread([&] {
        // Holds the thread until both naming calls are done; otherwise it could read its name too
        // early or end before being named.
        namedSeen.wait();
        char name[16] = {};
        // Linux limits a thread name to 16 bytes including the terminating null, so 15 of the 22
        // characters given remain.
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    TYNSetThreadName(thread, "plx-a-rather-long-name");
    TYNSetThreadName(thread, nullptr); // ignored: the name stays
    named.set_value();
    thread.join();
    EXPECT_EQ(seen, "plx-a-rather-lo");
}

TEST(StartProcess, RunsProgramsWithoutAShellAndReportsExitStatus) {
    // Shell metacharacters and blanks reach the program as one literal argument each.
    const TYNUnicodeString literal("a b;$(exit 7)|&*'\"");
    struct Case {
        std::vector<TYNUnicodeString> argv;
        int exitCode;
    };
#ifdef _WIN32
    // Windows has no test(1): the exit status through the command interpreter (the words of a
    // command line are checked in process_win32_test.cpp).
    (void)literal;
    const Case cases[] = {
        {{"cmd.exe", "/c", "exit 0"}, 0},
        {{"cmd.exe", "/c", "exit 1"}, 1},
        {{"cmd.exe", "/c", "exit 42"}, 42},
    };
#else
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"test", literal, "=", literal}, 0},
        {{"test", literal, "=", "a"}, 1},
        {{"test", "-n", "two words"}, 0},
    };
#endif
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a call that returns S_OK without storing the
        // status is caught.
        int exitCode = -1;
        ASSERT_EQ(TYNStartProcess(c.argv, exitCode), S_OK) << c.argv[0].ToUTF8();
        EXPECT_EQ(exitCode, c.exitCode)
            << c.argv[0].ToUTF8() << " " << (c.argv.size() > 1 ? c.argv[1].ToUTF8() : "");
    }
}

TEST(StartProcess, MissingProgramOrEmptyVectorFails) {
    int exitCode = 0;
    EXPECT_LT(TYNStartProcess({"tyn-no-such-program-here"}, exitCode), 0);
    EXPECT_LT(TYNStartProcess({}, exitCode), 0);
}

TEST_F(FileUtilities, MoveRefusesToReplaceAnExistingTarget) {
    Write("a", "first");
    Write("b", "second");
    EXPECT_LT(TYNMoveFile(Path("a"), Path("b")), 0);
    EXPECT_EQ(TYNGetLastError(), kExists);
    EXPECT_EQ(Read("a"), "first");
    EXPECT_EQ(Read("b"), "second");
    EXPECT_EQ(TYNMoveFile(Path("a"), Path("c")), S_OK);
    EXPECT_FALSE(TYNPathExists(Path("a")));
    EXPECT_EQ(Read("c"), "first");
    EXPECT_LT(TYNMoveFile(Path("a"), Path("d")), 0); // source gone
}

TEST_F(FileUtilities, CopyReplacesTargetAndKeepsPermissionBits) {
    // 3 MiB plus 17 bytes is 3145745, so a copy made in blocks of a usual size also meets a short
    // last block.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks alike. Adding i /
    // 4096 shifts each block by one: byte 0 is 0, while byte 4096 is 28672 + 1, stored as 1.
    // Exchanged neighbouring blocks therefore show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    Write("src", big);
#ifndef _WIN32 // Windows keeps no POSIX mode bits
    ASSERT_EQ(::chmod(File("src").c_str(), 0640), 0);
#endif
    Write("dst", std::string(big.size() + 100, 'x')); // longer target: must be truncated
    ASSERT_EQ(TYNFCopy(Path("src"), Path("dst"), 0), S_OK);
    EXPECT_EQ(Read("dst"), big);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(File("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif

    EXPECT_LT(TYNFCopy(Path("missing"), Path("dst"), 0), 0);
    EXPECT_LT(TYNFCopy(Path("src"), Path("src"), 0), 0); // never truncates its own source
    // The new name comes first here, unlike in TYNFCopy. From now on alias and src are two names
    // of one file, which comparing paths would not reveal; truncating the target of the next copy
    // would empty its source.
    ASSERT_EQ(TYNCreateHardLink(Path("alias"), Path("src")), S_OK);
    EXPECT_LT(TYNFCopy(Path("src"), Path("alias"), 0), 0);
    EXPECT_EQ(Read("src"), big);
}

TEST_F(FileUtilities, HardLinkStatAccessAndDeletion) {
    Write("file", "12345");
    ASSERT_EQ(TYNCreateHardLink(Path("link"), Path("file")), S_OK);
    EXPECT_EQ(Read("link"), "12345");
    EXPECT_LT(TYNCreateHardLink(Path("link"), Path("file")), 0);
    EXPECT_EQ(TYNGetLastError(), kExists);

    TYNStat64 st;
    ASSERT_EQ(TYNFileStat64(Path("file"), &st, 2), S_OK);
    EXPECT_EQ(st.size, 5u);
    EXPECT_FALSE(st.isDirectory);
    EXPECT_GT(st.modified, 0);
    EXPECT_LT(TYNFileStat64(Path("none"), &st, 2), 0);
    EXPECT_EQ(_TYNFileAccess(Path("file"), 0), S_OK);
    EXPECT_LT(_TYNFileAccess(Path("none"), 0), 0);

    ASSERT_EQ(TYNMkdir(Path("sub")), 0);
    // An existing directory is an error here, so a caller that accepts one has to look for kExists
    // in the last error.
    EXPECT_EQ(TYNMkdir(Path("sub")), -1);
    EXPECT_EQ(TYNGetLastError(), kExists);
    ASSERT_EQ(TYNFileStat64(Path("sub"), &st, 2), S_OK);
    EXPECT_TRUE(st.isDirectory);
    EXPECT_TRUE(TYNPathExists(Path("sub")));

    EXPECT_EQ(_TYNDeleteFile(Path("link")), S_OK);
    EXPECT_LT(_TYNDeleteFile(Path("link")), 0);
    EXPECT_EQ(Read("file"), "12345");
    Write("sub/inner", "x");
    EXPECT_NE(TYNDeleteDirectory(Path("sub")), 0); // not empty
    EXPECT_EQ(_TYNDeleteFile(Path("sub/inner")), S_OK);
    EXPECT_EQ(TYNDeleteDirectory(Path("sub")), 0);
    EXPECT_FALSE(TYNPathExists(Path("sub")));
}

TEST(Paths, JoinAndNativeSeparators) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    };
    // Where both sides have text, the joint gets exactly one separator: a slash already there is
    // kept, even on Windows, and two become one. An empty side adds none.
    const Case cases[] = {
        {"dir", "file", "dir" TYN_PATH_SEPARATOR "file"},
        {"dir/", "file", "dir/file"},
        {"dir/", "/file", "dir/file"},
        {"", "file", "file"},
        {"dir", "", "dir"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TYNJoinPath(c.a, c.b).ToUTF8(), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(TYNToNativeSeparators("a\\b\\c.dat").ToUTF8(),
              "a" TYN_PATH_SEPARATOR "b" TYN_PATH_SEPARATOR "c.dat");
}

TEST(Paths, LastSeparatorOfNativePathsAndOfNames) {
    // A backslash separates a native path on Windows only; in a name it separates everywhere.
    constexpr bool kWindows = TYN_PATH_SEPARATOR_CHAR == '\\';
    struct Case {
        const char* path;
        long native;
        long name;
    };
    // Positions count from 0, and -1 means no separator. In the second row the slash is at 3 and
    // the backslash at 6: outside Windows the native search gives 3, while the name search gives
    // 6. A leading separator gives 0, which must not be mistaken for none.
    const Case cases[] = {
        {"dir\\in/secret.txt", 6, 6},
        {"dir/in\\secret.txt", kWindows ? 6 : 3, 6},
        {"C:\\top\\", kWindows ? 6 : -1, 6},
        {"/abs", 0, 0},
        {"bare.txt", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TYNLastNativeSeparator(c.path), c.native) << c.path;
        EXPECT_EQ(TYNLastNameSeparator(c.path), c.name) << c.path;
    }
}

TEST(LibraryManager, LoadsOnceByNameAndFindsEntryPoints) {
#ifdef _WIN32
    const char* const kSystemLibrary = "kernel32.dll";
    const char* const kEntryPoint = "lstrlenA";
    const char* const kMissing = "tyn-no-such-library.dll";
#else
    const char* const kSystemLibrary = "libc.so.6";
    const char* const kEntryPoint = "strlen";
    const char* const kMissing = "libtyn-no-such-library.so";
#endif
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_TRUE(TYNThrLibraryManager::LoadLibraryW(kSystemLibrary, &first));
    ASSERT_TRUE(TYNThrLibraryManager::LoadLibraryW(kSystemLibrary, &second));
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_NE(TYNThrLibraryManager::GetFunctionAddress(kSystemLibrary, kEntryPoint), nullptr);
    EXPECT_EQ(TYNThrLibraryManager::GetFunctionAddress(kSystemLibrary, "tyn_no_such_symbol"), nullptr);
    // first still holds the handle loaded above, so the null checked next proves that a failed
    // load clears its output.
    EXPECT_FALSE(TYNThrLibraryManager::LoadLibraryW(kMissing, &first));
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(TYNThrLibraryManager::GetFunctionAddress(kMissing, kEntryPoint), nullptr);
}

TEST(Clock, BrokenDownTimeAndReleaseLevel) {
    TYNSysTSTime clock;
    clock.SetCurrentTime();
    int year, month, day, hour, minute, second, millisecond, zone, dayOfWeek, dayOfYear;
    clock.GetTime(year, month, day, hour, minute, second, millisecond, zone, dayOfWeek, dayOfYear);
    EXPECT_GE(year, 2024);
    EXPECT_TRUE(month >= 1 && month <= 12);
    EXPECT_TRUE(day >= 1 && day <= 31);
    EXPECT_TRUE(hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60);
    EXPECT_TRUE(millisecond >= 0 && millisecond <= 999);
    EXPECT_TRUE(dayOfWeek >= 0 && dayOfWeek <= 6 && dayOfYear >= 1 && dayOfYear <= 366);
    EXPECT_GT(TYNTime::GetCurrentLocalTime().Gettime_t(), 1700000000);
    const uint64_t t0 = TYNSteadyNowNs();
    // Two readings may fall within one tick of the clock, so equal values pass and only a step
    // back fails.
    EXPECT_GE(TYNSteadyNowNs(), t0);
    int release = 0;
    EXPECT_EQ(TYNGetReleaseLevel(release), 0);
    EXPECT_EQ(release, 30);
}

TEST(Environment, ReadsVariablesAndAnswersNullWhenUnset) {
    plxtest::setEnvironmentVariable("TYN_SYSTEM_TEST_VAR", "value");
    ASSERT_NE(TYNGetEnv("TYN_SYSTEM_TEST_VAR"), nullptr);
    EXPECT_STREQ(TYNGetEnv("TYN_SYSTEM_TEST_VAR"), "value");
    // Removed within the same process, so the null that follows shows that the lookup reflects the
    // current environment and not an earlier answer.
    plxtest::removeEnvironmentVariable("TYN_SYSTEM_TEST_VAR");
    EXPECT_EQ(TYNGetEnv("TYN_SYSTEM_TEST_VAR"), nullptr);
    EXPECT_EQ(TYNGetEnv(nullptr), nullptr);
    EXPECT_GT(TYNGetPid(), 0);
}

} // namespace
