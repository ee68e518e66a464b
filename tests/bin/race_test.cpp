// Black-box tests of several lom processes on one document at the same time:
// two changing commands never both run (the second is refused at once with
// the busy message), and readers that take no lock always print a complete
// document while commits replace the store's files under them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "support/black_box.hpp"

using namespace lomtest;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kV1 = "krita/krita-multilayer-v1.kra";
const std::string kV2 = "krita/krita-multilayer-v1-edited-in-krita.kra";

// "repository is busy (locked by another process): art.kra — committing for 0s"
// The holder truncates and rewrites its activity right after taking the lock,
// so a loser that looks in between reads the previous holder's activity, or
// an empty description, which reads as "writing".
const std::regex kBusy(
    "repository is busy \\(locked by another process\\): art\\.kra \u2014 "
    "(committing|discarding changes|writing)( for [0-9]+[smh])?");

class Race : public BlackBox {
 protected:
  std::string tip_content;  // fixture whose content the current tip records

  void SetUp() override {
    save(kV1);
    ASSERT_EQ(lom({"init"}).exit_code, 0);
    auto r = lom({"commit", "--message", "v1", "--author", "race"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    tip_content = kV1;
  }

  size_t commit_count() {
    std::string log = read_text(store() / "commits.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
};

struct Contender {
  std::vector<std::string> args;
  bool commits;  // a success records a new version of the document
};

struct PairCase {
  const char* name;
  Contender a, b;
};

TEST_F(Race, OfTwoChangingCommandsOneRunsAndTheOtherIsRefusedAtOnce) {
  const Contender commit_a{{"commit", "--message", "a", "--author", "one"}, true};
  const Contender commit_b{{"commit", "--message", "b", "--author", "two"}, true};
  const Contender discard{{"discard"}, false};
  const std::vector<PairCase> cases = {
      {"two commits", commit_a, commit_b},
      {"commit and discard", commit_a, discard},
      {"discard and commit", discard, commit_b},
      {"two discards", discard, discard},
  };
  constexpr int kAttempts = 12;  // the processes may miss each other; a few tries suffice
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int busy = 0;
    for (int attempt = 0; attempt < kAttempts && busy < 2; ++attempt) {
      const std::string placed = tip_content == kV1 ? kV2 : kV1;
      save(placed);
      size_t commits_before = commit_count();
      auto fa = std::async(std::launch::async, [&] { return lom(c.a.args); });
      auto fb = std::async(std::launch::async, [&] { return lom(c.b.args); });
      std::vector<std::pair<RunResult, const Contender*>> results;
      results.emplace_back(fa.get(), &c.a);
      results.emplace_back(fb.get(), &c.b);

      int ok = 0;
      const Contender* winner = nullptr;
      for (const auto& [r, who] : results) {
        if (r.exit_code == 0) {
          ++ok;
          winner = who;
          continue;
        }
        std::string e = error_of(r);
        if (std::regex_match(e, kBusy)) {
          ++busy;
        } else {
          // The two did not overlap: the later one found nothing left to do.
          EXPECT_EQ(e, "nothing to commit") << "attempt " << attempt;
        }
      }
      ASSERT_EQ(ok, 1) << "attempt " << attempt << ": exactly one command must run";
      if (winner->commits) {
        EXPECT_EQ(commit_count(), commits_before + 1);
        EXPECT_EQ(read_text(dir / "art.kra"), read_text(fixture_path(placed))) << "a commit does not touch the document";
        tip_content = placed;
      } else {
        EXPECT_EQ(commit_count(), commits_before);
        EXPECT_NE(read_text(dir / "art.kra"), read_text(fixture_path(placed))) << "discard left the document alone";
      }
      auto st = lom({"status"});
      ASSERT_EQ(st.exit_code, 0) << st.err;
      EXPECT_EQ(parse_json(st.out)["changes"].Size(), 0u) << st.out;
    }
    EXPECT_GE(busy, 1) << "in " << kAttempts << " attempts the two commands never met";
  }
  auto check = lom({"check", "--scrub", "true"});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_TRUE(parse_json(check.out)["ok"].GetBool()) << check.out;
}

struct Reader {
  const char* command;
  std::vector<const char*> keys;  // every key its document must have
};

TEST_F(Race, ReadersAlwaysPrintACompleteDocumentWhileCommitsRun) {
  const std::vector<Reader> readers = {
      {"status", {"branch", "branches", "changes", "document", "stashes", "store"}},
      {"branches", {"branches", "current"}},
      {"stash-list", {"stashes"}},
  };
  constexpr int kCommits = 8;
  constexpr int kMaxReads = 400;  // per reader
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::atomic<bool> done{false};

  std::vector<std::string> commit_errors;
  std::thread writer([&] {
    for (int i = 0; i < kCommits && Clock::now() < deadline; ++i) {
      save(i % 2 == 0 ? kV2 : kV1);
      auto r = lom({"commit", "--message", "c" + std::to_string(i), "--author", "writer"});
      if (r.exit_code != 0) commit_errors.push_back(r.err);
      if (i == kCommits / 2) {
        auto b = lom({"create-branch", "--name", "b" + std::to_string(i)});
        if (b.exit_code != 0) commit_errors.push_back(b.err);
      }
    }
    done = true;
  });

  struct Seen {
    int runs = 0;
    int during = 0;  // runs started while the writer was still at work
    std::vector<std::string> bad;
  };
  std::vector<Seen> seen(readers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&, i] {
      // Keep reading until the writer is done (at least a few times), bounded in count and time.
      while (seen[i].runs < kMaxReads && Clock::now() < deadline && (!done || seen[i].runs < 3)) {
        if (!done) ++seen[i].during;
        auto r = lom({readers[i].command});
        ++seen[i].runs;
        rapidjson::Document d;
        d.Parse(r.out.c_str());
        bool complete = r.exit_code == 0 && r.err.empty() && !d.HasParseError() && d.IsObject();
        for (const char* k : readers[i].keys) complete = complete && d.HasMember(k);
        if (!complete) seen[i].bad.push_back("exit " + std::to_string(r.exit_code) + ": " + r.out + r.err);
      }
    });
  }
  writer.join();
  for (auto& t : threads) t.join();

  EXPECT_TRUE(commit_errors.empty()) << commit_errors.front();
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(readers[i].command);
    EXPECT_GE(seen[i].during, 3) << "the reader hardly ran while commits were made";
    EXPECT_TRUE(seen[i].bad.empty()) << seen[i].bad.size() << " of " << seen[i].runs << ", first: " << seen[i].bad.front();
  }
  auto br = lom({"branches"});
  ASSERT_EQ(br.exit_code, 0) << br.err;
  EXPECT_EQ(commit_count(), 1u + kCommits);
}

}  // namespace
