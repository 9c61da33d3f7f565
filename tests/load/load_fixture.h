// A running library on loopback for the load and fault tests: the base
// folder on drive T:, the root local folder mounted as "/vantry", libnfs
// contexts mounted on it, and what the process holds (threads, descriptors,
// resident memory) read from /proc to show that nothing leaked.
#pragma once

#include <nfsc/libnfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_content.h"
#include "library_fixture.h"
#include "support/temp_drive.h"

namespace vantry::test {

namespace fs = std::filesystem;

// Counts of a test setting, with a default for CI and a larger value set by
// hand for a long run (docs/RELIABILITY.md).
inline unsigned Setting(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0) return fallback;
    return unsigned(std::strtoul(text, nullptr, 10));
}

struct ProcessHoldings {
    size_t threads = 0, descriptors = 0, residentKiB = 0;

    static size_t Entries(const char* folder) {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
        return n;
    }
    // Once the connections just closed have ended: threads and descriptors
    // stay the same for a while (at most a few seconds are waited).
    static ProcessHoldings Settled() {
        ProcessHoldings last = Now();
        for (int same = 0, i = 0; same < 6 && i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ProcessHoldings now = Now();
            same = now.threads == last.threads && now.descriptors == last.descriptors ? same + 1 : 0;
            last = now;
        }
        return last;
    }
    static ProcessHoldings Now() {
        ProcessHoldings now;
        now.threads = Entries("/proc/self/task");
        now.descriptors = Entries("/proc/self/fd");
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) now.residentKiB = std::strtoul(line.c_str() + 6, nullptr, 10);
        return now;
    }
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// Memory freed under AddressSanitizer stays in its quarantine (256 MiB by
// default), so resident memory says less there; under ThreadSanitizer, whose
// shadow and allocator keep what a run touched, it says nothing.
inline constexpr size_t kResidentSlackKiB = kAddressSanitizer ? 320 * 1024 : 64 * 1024;

// Threads and descriptors come back to the baseline once the server has
// seen every connection close (it notices within its poll interval);
// resident memory comes back near it (compared unless compareResident is
// false).
inline void ExpectBackTo(const ProcessHoldings& baseline, bool compareResident = true) {
    ProcessHoldings now = ProcessHoldings::Now();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // generous, for a loaded machine
    while ((now.threads > baseline.threads || now.descriptors > baseline.descriptors) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = ProcessHoldings::Now();
    }
    EXPECT_LE(now.threads, baseline.threads);
    EXPECT_LE(now.descriptors, baseline.descriptors);
    if (compareResident && !kThreadSanitizer) {
        EXPECT_LE(now.residentKiB, baseline.residentKiB + kResidentSlackKiB)
            << "resident KiB at the start " << baseline.residentKiB << ", now " << now.residentKiB;
    }
    std::printf("holdings: threads %zu -> %zu, descriptors %zu -> %zu, resident KiB %zu -> %zu\n",
                baseline.threads, now.threads, baseline.descriptors, now.descriptors, baseline.residentKiB,
                now.residentKiB);
}

class LoadTest : public LibraryTest {
protected:
    void SetUp() override {
        tempDrive.emplace("vantry-load-", 'T');
        drive = tempDrive->Folder();
        fs::create_directories(drive / "base" / "share");
        LibraryTest::SetUp();
        ports = StartServer("\\share\\", "/vantry", "T:\\base\\");
        ASSERT_NE(ports.nfs, 0);
        ASSERT_NE(ports.mount, 0);
        fs::create_directories(share());
    }
    void TearDown() override {
        LibraryTest::TearDown();
        tempDrive.reset();
    }
    fs::path share() const { return drive / "base" / "share"; }

    // A libnfs context mounted on the share, or null (with a failure) when it cannot mount.
    nfs_context* Mount() const {
        nfs_context* nfs = nfs_init_context();
        if (nfs == nullptr) return nullptr;
        std::string url = "nfs://127.0.0.1/vantry?version=3&nfsport=" + std::to_string(ports.nfs) +
                          "&mountport=" + std::to_string(ports.mount);
        nfs_url* parsed = nfs_parse_url_dir(nfs, url.c_str());
        bool mounted = parsed != nullptr && nfs_mount(nfs, parsed->server, parsed->path) == 0;
        if (parsed != nullptr) nfs_destroy_url(parsed);
        if (!mounted) {
            ADD_FAILURE() << "mount failed: " << nfs_get_error(nfs);
            nfs_destroy_context(nfs);
            return nullptr;
        }
        return nfs;
    }

    // Each of `clients` clients on a thread of its own mounts, makes its
    // folder "/c<N>" and runs clientWork(N, nfs); once all have mounted (a
    // stopped server takes no new connections) the host repeats
    // hostAction(cycle) until every client is done. Returns the host cycles.
    template <typename ClientWork, typename HostAction>
    unsigned RunClientsWhileHostActs(unsigned clients, ClientWork clientWork, HostAction hostAction) const {
        std::atomic<unsigned> running{clients}, mounted{0};
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                nfs_context* nfs = Mount();
                mounted.fetch_add(1);
                if (nfs != nullptr) {
                    EXPECT_EQ(nfs_mkdir(nfs, ("/c" + std::to_string(c)).c_str()), 0) << nfs_get_error(nfs);
                    clientWork(c, nfs);
                    nfs_destroy_context(nfs);
                }
                running.fetch_sub(1);
            });
        while (mounted.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        unsigned cycles = 0;
        for (; running.load() > 0; ++cycles) hostAction(cycles);
        for (std::thread& thread : threads) thread.join();
        return cycles;
    }

    // A fresh client mounts, lists the share's top and stats a path.
    void ExpectFreshClientServed(const std::string& path = "/") const {
        nfs_context* nfs = Mount();
        ASSERT_NE(nfs, nullptr);
        nfs_stat_64 status{};
        EXPECT_EQ(nfs_stat64(nfs, path.c_str(), &status), 0) << nfs_get_error(nfs);
        nfsdir* folder = nullptr;
        EXPECT_EQ(nfs_opendir(nfs, "/", &folder), 0) << nfs_get_error(nfs);
        if (folder != nullptr) nfs_closedir(nfs, folder);
        nfs_destroy_context(nfs);
    }

    // Every file below `folder` on disk has the model's content, and nothing more is there.
    static void ExpectOnDisk(const fs::path& folder, const std::map<std::string, std::string>& model) {
        std::map<std::string, std::string> disk;
        for (const auto& entry : fs::directory_iterator(folder))
            disk[entry.path().filename().string()] = ReadFile(entry.path());
        ASSERT_EQ(disk.size(), model.size()) << folder;
        for (const auto& [name, content] : model) {
            auto found = disk.find(name);
            ASSERT_NE(found, disk.end()) << folder / name << " is missing";
            EXPECT_TRUE(found->second == content) << folder / name << ": " << found->second.size()
                                                  << " bytes on disk, " << content.size() << " written";
        }
    }

    // The names in `folder` on disk are those of the model.
    static void ExpectOnDiskNames(const fs::path& folder, const std::map<std::string, std::string>& model) {
        std::vector<std::string> disk, expected;
        for (const auto& entry : fs::directory_iterator(folder)) disk.push_back(entry.path().filename().string());
        for (const auto& [name, content] : model) expected.push_back(name);
        std::sort(disk.begin(), disk.end());
        EXPECT_EQ(disk, expected) << folder;
    }

    std::optional<TempDrive> tempDrive;
    fs::path drive;
    ServerPorts ports;
};

}  // namespace vantry::test
