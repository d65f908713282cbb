/*
 * Checks the memory manager through its public functions. The budget arithmetic is tested on its
 * own; the page pool, work buffer, upper memory and critical sections are tested against a
 * simulated machine. Tests that need different hardware fill in a MemdrvMachine and call
 * StartMemory again, which rebuilds the pool for that machine. The expected page numbers and
 * counts therefore depend on which StartMemory call came last.
 */
#include "services/mem.h"

#include <cstring>
#include <vector>

#include "services/test_fixture.h"

namespace krx::services {
namespace {

struct BudgetCase {
  int freePages;
  std::vector<int16_t> budgets;  // pools 1..7
};

TEST(MemBudgets, WorkedOutFromFreePages) {
  // From 100 pages up, pools 1, 2, 6 and 7 get fixed amounts here: 3 + 10 + 4 + 4 = 21. The other
  // 79 pages split into 15, 48 and 16; with 256 pages the other 235 split into 46, 142 and 47.
  // With 8 pages, pools 1, 2, 3 and 5 get nothing.
  const BudgetCase cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0}},
      {2, {0, 0, 0, 2, 0, 0, 0}},
      {8, {0, 0, 0, 3, 0, 4, 1}},
      {100, {3, 10, 15, 48, 16, 4, 4}},
      {256, {3, 10, 46, 142, 47, 4, 4}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.freePages);
    std::vector<int16_t> b = WorkOutBudgets(c.freePages);
    EXPECT_EQ(std::vector<int16_t>(b.begin() + 1, b.end()), c.budgets);
    int sum = 0;
    // The sum takes in the unused element 0 as well, so the check also demands that it holds 0.
    for (int16_t v : b) sum += v;
    EXPECT_EQ(sum, c.freePages);
  }
}

class MemTest : public ServicesTest {};

TEST_F(MemTest, DefaultMachineFillsThePoolFromEveryKind) {
  MemoryCounts c = GetMemoryCounts();
  EXPECT_TRUE(c.emsInUse);
  EXPECT_TRUE(c.xmsInUse);
  EXPECT_FALSE(c.rawExtInUse);
  // 128 EMS pages, four of them the frame; the rest of 256 from XMS; then
  // pointer pages (the frame's four and the spare heap) take driver pages.
  EXPECT_GT(c.pointerPages, 4);
  // The three counts must not overlap and must leave no page out, since together they make exactly
  // 256.
  EXPECT_EQ(c.pointerPages + c.extendedPages + c.emsPages, MAX_POOL_PAGES);
  EXPECT_EQ(MemoryBannerItems(), (std::vector<std::string>{"EMS 4.0", "XMS"}));
  EXPECT_EQ(TokenBufferChunks(), 28);
}

TEST_F(MemTest, PagesKeepTheirBytesOnEveryKind) {
  // Touch every page of the pool: pointer, XMS and EMS pages alike.
  std::vector<uint16_t> pages;
  // One pool takes all 256 pages here, although its budget for 256 free pages is only 47. The test
  // relies on PageAlloc going beyond a pool's own budget while pages are free.
  for (int i = 0; i < MAX_POOL_PAGES; ++i) pages.push_back(PageAlloc(POOL_VMEM));
  for (size_t i = 0; i < pages.size(); ++i) {
    // The seed differs from page to page, so two page numbers that shared storage would show up as
    // wrong bytes.
    std::string bytes = Pattern(PAGE_BYTES, static_cast<unsigned>(i + 7));
    PagePut(pages[i], 0, bytes.data(), static_cast<uint16_t>(PAGE_BYTES));
  }
  // Reading starts only after the last write, so a write that spilled into an earlier page is
  // caught too.
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string bytes = Pattern(PAGE_BYTES, static_cast<unsigned>(i + 7));
    std::string got(PAGE_BYTES, '\0');
    PageGet(got.data(), pages[i], 0, static_cast<uint16_t>(PAGE_BYTES));
    ASSERT_EQ(got, bytes) << "page " << pages[i];
  }
  // Odd offsets and counts inside a page.
  PagePut(pages[200], 16383, "z", 1);
  char c = 0;
  PageGet(&c, pages[200], 16383, 1);
  EXPECT_EQ(c, 'z');
  for (uint16_t p : pages) PageFree(POOL_VMEM, p);
}

TEST_F(MemTest, EmsOfThreePagesAllGoToTheFrame) {
  platform::MemdrvMachine m;
  m.emsFreePages = 3;
  m.xmsPresent = false;
  StartMemory(m, limits_);
  MemoryCounts c = GetMemoryCounts();
  EXPECT_TRUE(c.emsInUse);
  EXPECT_EQ(c.emsPages, 0);
  // Three pages of 16384 bytes make 12 chunks of 4096.
  EXPECT_EQ(c.upperChunks, 12);
}

TEST_F(MemTest, LittleConventionalMemoryMakesNoPointerPages) {
  platform::MemdrvMachine m;
  // Being 1000 bytes under the reserve leaves no spare heap for pages or for the token buffer. EMS
  // is off so that no page frame can supply pointer pages either.
  m.conventionalFree = CONVENTIONAL_RESERVE - 1000;
  m.emsPresent = false;
  StartMemory(m, limits_);
  EXPECT_EQ(GetMemoryCounts().pointerPages, 0);
  EXPECT_EQ(TokenBuffer(), nullptr);
}

TEST_F(MemTest, LimitsSwitchKindsOff) {
  MemoryLimits off;
  off.emsPages = 0;
  off.xmsPages = 0;
  off.umbParagraphs = 0;
  off.rawExtPages = 0;
  StartMemory(machine_, off);
  MemoryCounts c = GetMemoryCounts();
  EXPECT_FALSE(c.emsInUse);
  EXPECT_FALSE(c.xmsInUse);
  EXPECT_EQ(c.extendedPages + c.emsPages, 0);

  // Raw extended memory only when asked for and no driver may be used.
  platform::MemdrvMachine m;
  // 15360 KB would be 960 pages of 16 KB, so the count of 40 below comes from the cap. The EMS and
  // XMS caps in the same limits are still 0.
  m.rawExtKb = 15360;
  off.rawExtPages = 40;
  StartMemory(m, off);
  c = GetMemoryCounts();
  EXPECT_TRUE(c.rawExtInUse);
  EXPECT_EQ(c.extendedPages, 40);
  // 0 is no page number, so it serves as the start value that lets the loop run at least once.
  uint16_t page = 0;
  // Pointer pages come first: the first extended page follows them.
  while (page == 0 || page <= c.pointerPages) page = PageAlloc(POOL_VMEM);
  PagePut(page, 100, "raw", 3);
  char got[3];
  PageGet(got, page, 100, 3);
  EXPECT_EQ(std::string(got, 3), "raw");
  EXPECT_EQ(MemoryBannerItems(), (std::vector<std::string>{"RawExt"}));
}

TEST_F(MemTest, LimitsFromEnvironment) {
  // The variables count KB and the limits count 16 KB pages: 320 becomes 20, 64 becomes 4 and 1024
  // becomes 64.
  setenv("KRX_MAX_EMS", "320", 1);
  setenv("KRX_MAX_XMS", "64", 1);
  unsetenv("KRX_MAX_UMB");
  setenv("KRX_RAW_EXT", "1024", 1);
  MemoryLimits l = LimitsFromEnvironment(true, true);
  EXPECT_EQ(l.emsPages, 20);
  EXPECT_EQ(l.xmsPages, 4);
  EXPECT_EQ(l.rawExtPages, 0);  // drivers may be used
  l = LimitsFromEnvironment(false, false);
  EXPECT_EQ(l.emsPages, 0);
  EXPECT_EQ(l.rawExtPages, 64);
  // The environment outlasts this test, and MemoryStart reads these variables when no limits were
  // set.
  unsetenv("KRX_MAX_EMS");
  unsetenv("KRX_MAX_XMS");
  unsetenv("KRX_RAW_EXT");
}

TEST_F(MemTest, PageAllocTakesTheLowestFreePage) {
  uint16_t a = PageAlloc(POOL_FILE_CACHE);
  uint16_t b = PageAlloc(POOL_FILE_CACHE);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  int16_t before = PagesAvailable(POOL_FILE_CACHE);
  PageFree(POOL_FILE_CACHE, a);
  EXPECT_EQ(PagesAvailable(POOL_FILE_CACHE), before + 1);
  EXPECT_EQ(PageState(a), PAGE_FREE);
  // Page 1 is free again and lies below page 3, the next one never taken, so it must be handed out
  // first.
  EXPECT_EQ(PageAlloc(POOL_FILE_CACHE), a);
  PageFree(POOL_FILE_CACHE, 0);  // no page: nothing happens
  EXPECT_EQ(PagesAvailable(POOL_FILE_CACHE), before);
}

TEST_F(MemTest, LentBufferIsParkedInPoolPages) {
  std::vector<uint8_t> lent(65024);
  for (size_t i = 0; i < lent.size(); ++i) lent[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> original = lent;
  // Leave two pages in the work-buffer pool.
  std::vector<uint16_t> held;
  while (PagesAvailable(POOL_WORK_BUFFER) > 2) held.push_back(PageAlloc(POOL_WORK_BUFFER));
  // Two free pages can park 2 * 16384 = 32768 bytes, so only that much of the 65024 lent bytes may
  // be used as the work buffer.
  LendWorkBuffer(lent.data(), static_cast<uint32_t>(lent.size()));
  WorkBuffer wb = GetWorkBuffer();
  EXPECT_EQ(wb.data, lent.data());
  EXPECT_EQ(wb.size, 32768u);
  // Wiping the borrowed part makes the comparison below pass only if ReleaseWorkBuffer copies the
  // parked bytes back.
  std::memset(wb.data, 0, wb.size);
  ReleaseWorkBuffer();
  EXPECT_EQ(lent, original);
  EndLendWorkBuffer();
  for (uint16_t p : held) PageFree(POOL_WORK_BUFFER, p);

  wb = GetWorkBuffer();
  EXPECT_NE(wb.data, lent.data());
  EXPECT_EQ(wb.size, 65024u);
  ReleaseWorkBuffer();
}

TEST_F(MemTest, WorkBufferShrinksWithConventionalMemory) {
  const struct {
    uint32_t free;
    // 5000 free bytes give 512, although 4096 would fit, while 6000 give 4096. The choice of size
    // thus leaves some memory free beside the buffer.
    uint32_t size;
  } cases[] = {{70000, 65024}, {20000, 16384}, {6000, 4096}, {5000, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    platform::MemdrvMachine m;
    m.conventionalFree = c.free;
    StartMemory(m, limits_);
    // Virtual memory's tables took their share; give the rest as asked.
    platform::ConventionalGive(1u << 30);
    WorkBuffer wb = GetWorkBuffer();
    EXPECT_EQ(wb.size, c.size);
    ReleaseWorkBuffer();
  }
}

TEST_F(MemTest, FreeMemGivesUpperMemoryRunsBack) {
  platform::MemdrvMachine m;
  // 256 paragraphs of 16 bytes are one 4096-byte chunk, so the machine offers 5 + 3 = 8 chunks.
  m.upperParagraphs = 256 * 5;
  m.xmsUpperParagraphs = 256 * 3;
  m.emsPresent = false;
  m.conventionalFree = 2000000;  // spare above the limit: nothing taken
  StartMemory(m, limits_);
  EXPECT_EQ(GetMemoryCounts().upperChunks, 8);
  EXPECT_EQ(MemoryBannerItems(), (std::vector<std::string>{"XMS", "UMA"}));
  // A run never spans two blocks: 3 chunks from XMS, 5 from DOS.
  EXPECT_EQ(AllocUpperMemory(6 * 4096), nullptr);
  void* a = AllocUpperMemory(5 * 4096);
  ASSERT_NE(a, nullptr);
  // With the run of 5 taken, only the block of 3 is left, and 4 chunks do not fit in it.
  EXPECT_EQ(AllocUpperMemory(4 * 4096), nullptr);
  void* b = AllocUpperMemory(3 * 4096);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(AllocUpperMemory(4096), nullptr);
  FreeMem(a);
  // The freed run is the only place where 5 chunks fit, so the same address must come back.
  EXPECT_EQ(AllocUpperMemory(5 * 4096), a);
  FreeMem(a);
  FreeMem(b);
  // A cap of two chunks takes two of the XMS driver's.
  MemoryLimits capped;
  capped.umbParagraphs = 2 * 256;
  StartMemory(m, capped);
  EXPECT_EQ(GetMemoryCounts().upperChunks, 2);
}

TEST_F(MemTest, CriticalSectionsNest) {
  // The depth may already be above 0 here, so the nested levels are compared with this base.
  // LeaveAllCriticalSections drops the base levels too, hence the plain 0 at the end.
  int base = CriticalSectionDepth();
  EnterCriticalSection();
  EnterCriticalSection();
  EXPECT_EQ(CriticalSectionDepth(), base + 2);
  LeaveCriticalSection();
  EXPECT_EQ(CriticalSectionDepth(), base + 1);
  LeaveAllCriticalSections();
  EXPECT_EQ(CriticalSectionDepth(), 0);
}

using MemDeathTest = MemTest;

// EXPECT_EXIT runs its statement in a child process, so the buffer lent in the last case does not
// stay lent in the test itself. That case fails on the second LendWorkBuffer, because the first
// loan is still open.
TEST_F(MemDeathTest, UsingAPageNotTakenIsAnIntegrityFailure) {
  char b[4];
  EXPECT_EXIT(PageGet(b, 3, 0, 4), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(PagePut(3, 0, b, 4), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(LendWorkBuffer(b, 4); LendWorkBuffer(b, 4), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace krx::services
