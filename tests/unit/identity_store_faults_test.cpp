// A store cut off at every change it makes to the disk: for each N, the Nth
// change and those after it are dropped (the process died there), or fail
// (the disk stopped taking them), or only the Nth fails. Reopened whole, the
// store holds exactly what the transactions that completed wrote (records
// and named values, never a value cut off in its middle), passes SQLite's
// full integrity check and is never set aside.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <optional>

#include "support/log_tap.h"
#include "support/sqlite_fault_vfs.h"
#include "unit/identity_store_fixture.h"

namespace vantry::test {
namespace {

using store::Change;
using store::IdentityStore;

constexpr uint64_t kBound = 40;
constexpr int64_t kStepMilliseconds = 100'000;  // beyond the refresh window

// What a store holds: its records and its named values.
struct State {
    StoreContents records;
    std::map<std::string, std::string> values;
    bool operator==(const State&) const = default;
};

// One transaction of the sequence: a batch of changes, or one named value set.
struct Step {
    std::vector<Change> changes;
    std::optional<std::pair<std::string, std::string>> value = std::nullopt;
    bool ApplyTo(IdentityStore& store) const {
        return value ? store.SetValue(value->first, value->second) : store.Apply(changes);
    }
};

// What the store should hold, with the stamps that order its bound.
class Model {
public:
    using Key = std::tuple<std::string, std::string, std::string>;
    void Apply(const Step& step, int64_t stamp) {
        if (step.value) {
            values_[step.value->first] = step.value->second;
            return;
        }
        for (const Change& c : step.changes) {
            const Key key{std::string(c.identity), std::string(c.parent), std::string(c.name)};
            switch (c.kind) {
            case Change::Kind::kPut: records_[key] = {std::string(c.shareKey), stamp}; break;
            case Change::Kind::kRemove: records_.erase(key); break;
            case Change::Kind::kRemoveIdentity:
                std::erase_if(records_, [&](const auto& r) { return std::get<0>(r.first) == c.identity; });
                break;
            }
        }
        // The least recently used go first; among equals, the lowest key.
        while (records_.size() > kBound) {
            auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
                return std::tie(a.second.second, a.first) < std::tie(b.second.second, b.first);
            });
            records_.erase(oldest);
        }
    }
    State Contents() const {
        State state;
        for (const auto& [key, value] : records_) state.records[key] = value.first;
        state.values = values_;
        return state;
    }

private:
    std::map<Key, std::pair<std::string, int64_t>> records_;
    std::map<std::string, std::string> values_;
};

// The changes of the sequence, step by step; every step is one transaction.
struct Sequence {
    std::vector<std::string> identities;
    std::vector<std::string> names;
    std::vector<Step> steps;
    // The named values set; "long" is a page of bytes, so one write of it
    // spans pages.
    std::vector<std::string> valueKeys = {"ports", "long"};

    Sequence() {
        for (uint64_t i = 0; i < 56; ++i) identities.push_back(IdentityStoreTest::IdentityOf(9, i, 3));
        for (int i = 0; i < 56; ++i) names.push_back("entry " + std::to_string(i));
        const std::string& a = identities[0];
        const std::string& b = identities[1];
        const std::string& c = identities[2];
        const std::string& d = identities[3];
        const std::string& f = identities[4];
        static const std::string p1 = IdentityStoreTest::IdentityOf(9, 1000, 1);
        static const std::string p2 = IdentityStoreTest::IdentityOf(9, 1001, 1);
        static const std::string p3 = IdentityStoreTest::IdentityOf(9, 1002, 1);
        using K = Change::Kind;
        auto set = [&](const std::string& key, std::string value) {
            steps.push_back({{}, std::pair{key, std::move(value)}});
        };
        steps.push_back({{{K::kPut, a, p1, "a1", "s1"}}});
        set("ports", "52049 51058");
        steps.push_back({{{K::kPut, b, p1, "b", "s1"}, {K::kPut, c, p1, "c", "s1"}, {K::kPut, a, p2, "a2", "s1"},
                          {K::kPut, d, p1, "d", "s1"}}});
        set("long", std::string(store::kMaxValueBytes, 'a'));
        steps.push_back({{{K::kRemove, a, p1, "a1", {}}}});
        steps.push_back({{{K::kPut, c, p1, "c", "s2"}}});
        set("long", std::string(store::kMaxValueBytes, 'b'));
        steps.push_back({{{K::kRemoveIdentity, b, {}, {}, {}}}});
        // A listing larger than the bound: the oldest records go.
        std::vector<Change> listing;
        for (size_t i = 6; i < 56; ++i) listing.push_back({K::kPut, identities[i], p3, names[i], "s1"});
        steps.push_back({listing});
        std::vector<Change> mixed;
        for (size_t i = 6; i < 11; ++i) mixed.push_back({K::kRemove, identities[i], p3, names[i], {}});
        mixed.push_back({K::kPut, f, p1, "f", "s3"});
        steps.push_back({mixed});
        set("ports", "52050 51059");
        steps.push_back({{{K::kPut, a, p3, "a3", "s1"}}});
    }
};

std::string IntegrityOf(const std::string& path) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

class IdentityStoreFaultsTest : public IdentityStoreTest, public ::testing::WithParamInterface<FaultMode> {
protected:
    store::StoreSettings SettingsIn(const std::string& subfolder) {
        store::StoreSettings settings = Settings();
        settings.folder = FolderText() + subfolder + platform::NativeSeparator();
        settings.maxRecords = kBound;
        // Checkpoints after nearly every commit, so cuts fall inside them too.
        settings.checkpointPages = 2;
        return settings;
    }

    // Runs the sequence once with the fault at change `first`; the models of
    // the states a reopen may show (more than one only where the cut fell
    // inside a transaction that may have completed).
    struct Run {
        std::vector<State> allowed;
        std::optional<store::InstallationSecret> secret;  // when it must be kept
    };
    Run RunWithFault(const Sequence& sequence, const store::StoreSettings& base, FaultMode mode, uint64_t first) {
        store::StoreSettings settings = base;
        settings.vfs = kFaultVfsName;
        FaultVfs& vfs = FaultVfs::Instance();
        vfs.Arm(mode, first);
        Run run;
        Model model;
        auto store = IdentityStore::Open(settings);
        // Before the cut, nothing done was lost; with drops, what the step
        // in which the cut fell did may or may not have reached the disk.
        auto beforeCut = [&] { return vfs.Changes() <= first; };
        bool cut = mode == FaultMode::kDrop && !beforeCut();
        if (store && (mode != FaultMode::kDrop || beforeCut())) run.secret = store->Secret();
        run.allowed.push_back(model.Contents());
        for (const Step& step : sequence.steps) {
            if (!store) break;
            Advance(kStepMilliseconds);
            const bool ok = step.ApplyTo(*store);
            if (mode == FaultMode::kDrop) {
                if (cut) continue;
                model.Apply(step, *now_);
                if (beforeCut()) run.allowed = {model.Contents()};
                else {
                    run.allowed.push_back(model.Contents());
                    cut = true;
                }
                EXPECT_TRUE(ok || cut);
            } else if (ok) {
                model.Apply(step, *now_);
                run.allowed = {model.Contents()};
            }
        }
        store.reset();
        vfs.Disarm();
        return run;
    }
};

TEST_P(IdentityStoreFaultsTest, AStoreCutOffAtAnyChangeReopensWithWholeTransactionsOnly) {
    const Sequence sequence;
    // How many changes the whole sequence makes without a fault.
    const uint64_t total = [&] {
        store::StoreSettings settings = SettingsIn("count");
        settings.vfs = kFaultVfsName;
        FaultVfs::Instance().Arm(FaultMode::kNone, 0);
        auto store = IdentityStore::Open(settings);
        EXPECT_TRUE(store);
        for (const Step& step : sequence.steps) EXPECT_TRUE(store && step.ApplyTo(*store));
        store.reset();
        return FaultVfs::Instance().Changes();
    }();
    ASSERT_GT(total, 20u);

    for (uint64_t first = 0; first <= total; ++first) {
        SCOPED_TRACE("fault from change " + std::to_string(first) + " of " + std::to_string(total));
        const store::StoreSettings settings = SettingsIn("run-" + std::to_string(first));
        const Run run = RunWithFault(sequence, settings, GetParam(), first);

        LogTap tap;
        auto store = IdentityStore::Open(settings);
        ASSERT_TRUE(store);
        EXPECT_TRUE(LogTap::Snapshot().empty()) << LogTap::Snapshot().front();
        State contents{ContentsOf(*store, sequence.identities), {}};
        for (const std::string& key : sequence.valueKeys)
            if (std::optional<std::string> value = store->Value(key)) contents.values[key] = *value;
        EXPECT_NE(std::find(run.allowed.begin(), run.allowed.end(), contents), run.allowed.end())
            << "holds " << contents.records.size() << " records and " << contents.values.size()
            << " values; allowed states hold " << run.allowed.back().records.size() << " and "
            << run.allowed.back().values.size();
        EXPECT_EQ(store->RecordCount(), contents.records.size());
        if (run.secret) {
            EXPECT_EQ(store->Secret(), *run.secret);
        }
        EXPECT_EQ(IntegrityOf(store->Path()), "ok");
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(IdentityStoreTest, AnOpenThatCannotWriteFailsAndLeavesTheStoreAsItWas) {
    std::vector<std::string> identities;
    StoreContents written;
    {
        auto store = OpenStore();
        ASSERT_TRUE(store);
        for (uint64_t i = 0; i < 10; ++i) {
            identities.push_back(IdentityOf(7, i, 0));
            ASSERT_TRUE(store->Put(identities.back(), IdentityOf(7, 100, 0), "n", "s"));
            written[{identities.back(), IdentityOf(7, 100, 0), "n"}] = "s";
        }
    }
    LogTap tap;
    store::StoreSettings settings = Settings();
    settings.vfs = kFaultVfsName;
    FaultVfs::Instance().Arm(FaultMode::kFailFrom, 0);
    EXPECT_FALSE(IdentityStore::Open(settings));
    FaultVfs::Instance().Disarm();
    ASSERT_EQ(LogTap::Snapshot().size(), 1u);
    EXPECT_EQ(LogTap::Snapshot()[0].rfind("identity store not opened, the store cannot be read", 0), 0u)
        << LogTap::Snapshot()[0];
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->RecordCount(), 10u);
    EXPECT_EQ(ContentsOf(*store, identities), written);
}

INSTANTIATE_TEST_SUITE_P(Modes, IdentityStoreFaultsTest,
                         ::testing::Values(FaultMode::kDrop, FaultMode::kFailFrom, FaultMode::kFailOne),
                         [](const ::testing::TestParamInfo<FaultMode>& info) {
                             switch (info.param) {
                             case FaultMode::kDrop: return std::string("DroppedFromTheCut");
                             case FaultMode::kFailFrom: return std::string("FailingFromTheCut");
                             case FaultMode::kFailOne: return std::string("OneFailing");
                             default: return std::string("None");
                             }
                         });

}  // namespace
}  // namespace vantry::test
