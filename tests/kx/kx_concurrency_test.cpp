// Runs of kx on one archive at once: two updates never lose one of their
// changes, and a run that cannot get in stops with its own error and
// changes nothing. Slow by nature (hundreds of runs): label "concurrency".

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/kx/kx_fixture.h"
#include "tests/shell/kx_process.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

constexpr int TRIALS = 50;
const char* const IN_USE = "archive is in use by another run (A.KRX)";

// One update and how to see it in the archive's plain listing; or a
// reader, whose own listing shows the archive before or after the other
// run's change, whole.
struct Change {
  std::vector<std::string> args;
  const char* present;  // a name there after the change
  const char* absent;   // a name gone after it (or nullptr)
  bool reader = false;
};

const Change ADD_X{{"A", "A", "X*.TXT"}, "X1.TXT", nullptr};
const Change ADD_Y{{"A", "A", "Y*.TXT"}, "Y2.TXT", nullptr};
const Change ADD_X_IN_PLACE{{"AI", "A", "X*.TXT"}, "X1.TXT", nullptr};
const Change ADD_Y_IN_PLACE{{"AI", "A", "Y*.TXT"}, "Y2.TXT", nullptr};
const Change DELETE_F{{"D", "A", "F0*.TXT"}, nullptr, "F03.TXT"};
const Change LIST{{"L", "A"}, nullptr, nullptr, true};

struct Pair {
  const char* name;
  Change first, second;
};
void PrintTo(const Pair& pair, std::ostream* os) { *os << pair.name; }

class KxConcurrent : public KxCommands {
 protected:
  void SetUp() override {
    KxCommands::SetUp();
    if (IsSkipped()) return;
    for (int i = 1; i <= 5; ++i) {
      Put("F0" + std::to_string(i) + ".TXT", "f" + std::string(200 * i, 'f'));
      Put("G" + std::to_string(i) + ".TXT", "g" + std::string(300 * i, 'g'));
    }
    for (int i = 1; i <= 3; ++i) {
      Put("X" + std::to_string(i) + ".TXT", "x" + std::string(100 * i, 'x'));
      Put("Y" + std::to_string(i) + ".TXT", "y" + std::string(100 * i, 'y'));
    }
    KxResult base = Kx({"A", "BASE", "F0*.TXT", "G*.TXT"});
    ASSERT_EQ(base.exitCode, 0) << base.out;
  }
  KxChild Start(const std::vector<std::string>& args) {
    KxRun run;
    run.cwd = dir_;
    run.args = args;
    return StartKx(run);
  }
  // Names that no finished run may leave: work files, recover files, locks.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename();
      if (n.starts_with("K$$") || n.ends_with(".KRR")) out.push_back(n);
    }
    return out;
  }
  // Both changes are in the archive, or a run that failed (only ever for
  // want of the lock) changed nothing.
  void CheckOutcome(const Change& c, const KxResult& r, const std::string& names) {
    if (c.reader && r.exitCode == 0) {
      const std::string seen = Names(r.out);
      EXPECT_TRUE(Contains(seen, "G5.TXT")) << seen;
      EXPECT_EQ(Contains(seen, "X1.TXT"), Contains(seen, "X3.TXT")) << seen;
      return;
    }
    if (r.exitCode == 0) {
      if (c.present) {
        EXPECT_TRUE(Contains(names, c.present)) << c.present << " lost\n" << names;
      }
      if (c.absent) {
        EXPECT_FALSE(Contains(names, c.absent)) << c.absent << " back\n" << names;
      }
      return;
    }
    EXPECT_EQ(r.exitCode, 135) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, IN_USE)) << r.out;
    if (c.present) {
      EXPECT_FALSE(Contains(names, c.present)) << names;
    }
    if (c.absent) {
      EXPECT_TRUE(Contains(names, c.absent)) << names;
    }
  }
};

class KxConcurrentPairs : public KxConcurrent, public ::testing::WithParamInterface<Pair> {};

TEST_P(KxConcurrentPairs, TwoUpdatesAtOnceLoseNothing) {
  const Pair& pair = GetParam();
  int failed = 0;
  for (int trial = 0; trial < TRIALS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::copy_file(P("BASE.KRX"), P("A.KRX"), fs::copy_options::overwrite_existing);
    KxChild one = Start(pair.first.args);
    KxChild two = Start(pair.second.args);
    const KxResult r1 = WaitKx(one), r2 = WaitKx(two);
    KxResult list = Kx({"L", "A"});
    ASSERT_EQ(list.exitCode, 0) << list.out;
    const std::string names = Names(list.out);
    EXPECT_TRUE(Contains(names, "G5.TXT")) << names;
    CheckOutcome(pair.first, r1, names);
    CheckOutcome(pair.second, r2, names);
    EXPECT_FALSE(r1.exitCode != 0 && r2.exitCode != 0) << "one of them gets in";
    EXPECT_FALSE(Contains(r1.out + r2.out, "KX T")) << r1.out << r2.out;
    failed += (r1.exitCode != 0) + (r2.exitCode != 0);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    if (HasFailure()) break;
  }
  KxResult test = Kx({"T", "A"});
  EXPECT_EQ(test.exitCode, 0) << test.out;
  std::printf("%s: %d of %d runs waited too long\n", pair.name, failed, 2 * TRIALS);
}

INSTANTIATE_TEST_SUITE_P(Updaters, KxConcurrentPairs,
                         ::testing::Values(Pair{"AddAdd", ADD_X, ADD_Y},
                                           Pair{"AddDelete", ADD_X, DELETE_F},
                                           Pair{"InPlaceInPlace", ADD_X_IN_PLACE, ADD_Y_IN_PLACE},
                                           Pair{"InPlaceDelete", ADD_X_IN_PLACE, DELETE_F},
                                           Pair{"InPlaceList", ADD_X_IN_PLACE, LIST}),
                         [](const auto& p) { return std::string(p.param.name); });

// Another run's lock, as the fault hook makes every try meet one: after
// its wait the run stops with its own error, not with advice to repair.
TEST_F(KxConcurrent, ARunThatCannotGetInStopsAndChangesNothing) {
  fs::copy_file(P("BASE.KRX"), P("A.KRX"));
  const std::string before = ReadFile(P("A.KRX"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"D", "A", "F0*.TXT"}, {"AI", "A", "X*.TXT"}, {"L", "A"}}) {
    SCOPED_TRACE(args[0]);
    KxResult r = Kx(args, "", {{"KRX_FAULT", "lock:1+:EAGAIN"}});
    EXPECT_EQ(r.exitCode, 135) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("FATAL ERROR 135: ") + IN_USE)) << r.out;
    EXPECT_FALSE(Contains(r.out, "KX T")) << r.out;
    EXPECT_TRUE(ReadFile(P("A.KRX")) == before) << "the archive changed";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace krx::test
