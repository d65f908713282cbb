/*
 * Drives the allocator, the paging and the byte queues through their public calls and checks the
 * state behind them with the inspection functions. Many tests rest on one fact: a 1048-byte block
 * with its 6-byte header fills a 1054-byte page, so counting such blocks counts pages, and more
 * than 16 of them force evictions. Evicted pages go to POOL_VMEM pages where there are some, and
 * to the swap file after StartWithoutExtendedMemory.
 */
#include "services/vmem.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "services/test_fixture.h"

namespace krx::services {
namespace {

class VmemTest : public ServicesTest {
 protected:
  // A machine without EMS and XMS: every eviction goes to the swap file.
  void StartWithoutExtendedMemory() {
    MemoryLimits none;
    none.emsPages = 0;
    none.xmsPages = 0;
    none.umbParagraphs = 0;
    platform::MemdrvMachine m;
    m.conventionalFree = 100000;  // no pointer pages either
    StartMemory(m, none);
  }
};

TEST_F(VmemTest, FirstAllocationsOfAFreshSystem) {
  VmAddr a = VmAlloc(1);
  EXPECT_EQ(VmPage(a), 0);
  EXPECT_EQ(VmOffset(a), VM_BLOCK_HEADER);
  // The rest of page 0 is one free block behind the 4-byte block.
  VmAddr b = VmAlloc(1);
  // One byte is rounded up to 4, so the first block's data takes offsets 6 to 9, the second header
  // 10 to 15, and the second address is offset 16.
  EXPECT_EQ(b, VmMake(0, 6 + 4 + 6));
  VmAddr whole = VmAlloc(1048);
  EXPECT_EQ(VmOffset(whole), VM_BLOCK_HEADER);
  EXPECT_NE(VmPage(whole), 0);
  uint8_t* p = VmPtr(whole);
  for (int i = 0; i < 1048; ++i) ASSERT_EQ(p[i], 0xDE);
}

// The lists step by 4 bytes: (size - 4) / 4 gives 4 for 20 and 255 for 1024. 7 is first rounded up
// to 8 and gives 1, and larger blocks such as 1048 share the last list, 256.
TEST_F(VmemTest, FreedBlocksGoToTheirSizeClass) {
  const struct {
    uint16_t size;
    int list;
  } cases[] = {{1048, 256}, {1024, 255}, {4, 0}, {7, 1}, {20, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Starting again empties the lists, so no case can be served by a block that an earlier one
    // freed.
    VmInit();
    VmAddr a = VmAlloc(c.size);
    VmFree(a);
    EXPECT_EQ(VmHint(), c.list);
    EXPECT_EQ(VmListHead(c.list), a - VM_BLOCK_HEADER);
    // Freed blocks serve the next equal request at once.
    EXPECT_EQ(VmAlloc(c.size), a);
  }
}

TEST_F(VmemTest, SplitOnlyWhenTheRestIsWorthIt) {
  // A 36-byte free block serves 20 whole; a 40-byte one splits.
  VmAddr b36 = VmAlloc(36);
  VmAddr b40 = VmAlloc(40);
  VmAlloc(4);  // keeps the two apart from the large free rest
  VmFree(b36);
  // A split would leave 36 - 20 - 6 = 10 bytes of data, which is not kept as a block of its own;
  // the 40-byte block leaves 14, which is.
  EXPECT_EQ(VmAlloc(20), b36);
  VmFree(b40);
  VmAddr x = VmAlloc(20);
  EXPECT_EQ(x, b40);
  // The 14-byte remainder went to list 2 and serves 12 whole.
  VmAddr rest = b40 + 20;
  EXPECT_EQ(VmListHead(2), rest);
  EXPECT_EQ(VmAlloc(12), rest + VM_BLOCK_HEADER);
  EXPECT_TRUE(VmIsNull(VmListHead(2)));
}

TEST_F(VmemTest, VmPtrRingKeepsTenPagesLocked) {
  std::vector<VmAddr> blocks;
  // Twelve pages fit in the 16 fixed frames, so a lock count of 0 below comes from the ring
  // letting go, not from the page having left memory.
  for (int i = 0; i < 12; ++i) blocks.push_back(VmAlloc(1048));
  VmPtr(blocks[0]);
  uint32_t locks = VmLockCount(VmPage(blocks[0]));
  VmPtr(blocks[0] + 10);  // same page: nothing counted
  EXPECT_EQ(VmLockCount(VmPage(blocks[0])), locks);
  for (int i = 1; i <= 9; ++i) VmPtr(blocks[i]);
  EXPECT_EQ(VmLockCount(VmPage(blocks[0])), 1u);
  VmPtr(blocks[10]);  // the eleventh page releases the first
  EXPECT_EQ(VmLockCount(VmPage(blocks[0])), 0u);
  EXPECT_EQ(VmLockCount(VmPage(blocks[1])), 1u);
}

TEST_F(VmemTest, MapSizeFromKrxVmem) {
  // 2 asks for 2048 entries and is raised to 4096; 100 asks for 102400 and is cut to 49152.
  const struct {
    const char* value;
    uint32_t entries;
  } cases[] = {{nullptr, 8192}, {"2", 4096}, {"4", 4096}, {"20", 20480}, {"100", 49152}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("KRX_VMEM", c.value, 1);
    } else {
      unsetenv("KRX_VMEM");
    }
    VmInit();
    EXPECT_EQ(GetVmStats().mapSize, c.entries);
  }
  unsetenv("KRX_VMEM");
}

TEST_F(VmemTest, MapGrowsWhenAPageBeyondItBecomesResident) {
  setenv("KRX_VMEM", "4", 1);
  VmInit();
  unsetenv("KRX_VMEM");
  // Page 5000 lies beyond the 4096 entries and was never allocated; touching it is enough. 5120 is
  // the next multiple of 1024 that covers it.
  VmAddr far = VmMake(5000, 100);
  VmPtr(far)[0] = 42;
  EXPECT_EQ(GetVmStats().mapSize, 5120u);
  EXPECT_LT(VmMapEntry(5000), VM_MAX_FRAMES);
}

TEST_F(VmemTest, EvictionsGoToTheSwapFileAtPageTimes1054) {
  StartWithoutExtendedMemory();
  EXPECT_EQ(PagesAvailable(POOL_VMEM), 0);
  std::vector<VmAddr> blocks;
  // 40 pages against 16 frames push at least 24 out.
  for (int i = 0; i < 40; ++i) {
    VmAddr a = VmAlloc(1048);
    std::memset(VmPtr(a), i, 1048);
    blocks.push_back(a);
  }
  VmStats s = GetVmStats();
  EXPECT_TRUE(s.swapFileOpen);
  EXPECT_EQ(s.extPages, 0);
  EXPECT_GT(s.swapWrites, 0u);
  EXPECT_EQ(s.lastSwapOffset % VM_PAGE_BYTES, 0u);
  std::string name = VmSwapFileName();
  EXPECT_NE(name.find("K$$"), std::string::npos);
  EXPECT_NE(name.find(".TMP"), std::string::npos);
  // Page 0 was evicted first: its bytes sit at offset 0 of the swap file.
  ASSERT_EQ(VmMapEntry(0), 254);
  // A map entry of 254 means stored, not yet on disk: without this call the file could be too
  // short for the checks below.
  VmWriteSwapFile();
  std::string swap = Read(name.substr(name.find("K$$")));
  ASSERT_GE(swap.size(), 2u * VM_PAGE_BYTES);
  // Page n starts at n * 1054 and its first data byte follows the header: offset 6 for page 0,
  // 1060 for page 1.
  EXPECT_EQ(static_cast<uint8_t>(swap[VM_BLOCK_HEADER]), 0);
  EXPECT_EQ(static_cast<uint8_t>(swap[VM_PAGE_BYTES + VM_BLOCK_HEADER]), 1);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(VmPtr(blocks[i])[1047], i);
  VmShutdown();
  EXPECT_FALSE(Exists(name.substr(name.find("K$$"))));
}

TEST_F(VmemTest, TheSwapFileIsWrittenInBatchesOnceManyPagesHaveGathered) {
  StartWithoutExtendedMemory();
  std::vector<VmAddr> blocks;
  // 4200 pages less the 16 that stay resident leave 4184 stored, enough for one batch of 4096.
  for (int i = 0; i < 4200; ++i) {
    VmAddr a = VmAlloc(1048);
    std::memset(VmPtr(a), i % 251, 1048);
    blocks.push_back(a);
  }
  std::string name = VmSwapFileName();
  name = name.substr(name.find("K$$"));
  // Without being asked, the first 4096 stored pages have reached the file.
  std::string swap = Read(name);
  ASSERT_GE(swap.size(), 4096u * VM_PAGE_BYTES);
  for (int p : {0, 1, 2000, 4095}) {
    ASSERT_EQ(VmPage(blocks[p]), p);
    EXPECT_EQ(static_cast<uint8_t>(swap[p * VM_PAGE_BYTES + VM_BLOCK_HEADER]), p % 251) << p;
  }
  for (int i = 0; i < 4200; ++i) ASSERT_EQ(VmPtr(blocks[i])[1047], i % 251);
}

TEST_F(VmemTest, BackingStoreUsesVmemPagesFirst) {
  int16_t budget = PagesAvailable(POOL_VMEM);
  ASSERT_GT(budget, 0);
  for (int i = 0; i < 40; ++i) VmAlloc(1048);
  VmStats s = GetVmStats();
  EXPECT_FALSE(s.swapFileOpen);
  EXPECT_GE(s.extPages, 1);
  EXPECT_EQ(PagesAvailable(POOL_VMEM), budget - s.extPages);
}

TEST_F(VmemTest, ContentsSurviveHeavySwapping) {
  StartWithoutExtendedMemory();
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<VmAddr, std::pair<uint16_t, uint8_t>> live;
  for (int step = 0; step < 6000; ++step) {
    // Two steps in three allocate, so about 2000 blocks are live at the end, far more than 16
    // frames hold.
    if (!live.empty() && rng() % 3 == 0) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      const uint8_t* p = VmPtr(it->first);
      for (uint16_t i = 0; i < it->second.first; ++i) ASSERT_EQ(p[i], it->second.second);
      VmFree(it->first);
      live.erase(it);
    } else {
      uint16_t size = static_cast<uint16_t>(1 + rng() % 300);
      uint8_t fill = static_cast<uint8_t>(rng());
      VmAddr a = VmAlloc(size);
      ASSERT_EQ(live.count(a), 0u);
      std::memset(VmLock(a), fill, size);
      VmUnlock(a);
      live[a] = {size, fill};
    }
  }
  for (const auto& [a, v] : live) {
    const uint8_t* p = VmPtr(a);
    for (uint16_t i = 0; i < v.first; ++i) ASSERT_EQ(p[i], v.second);
  }
}

TEST_F(VmemTest, BorrowedFramesComeBackAndPristineOnesAreForgotten) {
  VmAddr a = VmAlloc(100);
  std::memset(VmPtr(a), 7, 100);
  VmBorrowFrames();
  int frames = GetVmStats().frames;
  EXPECT_GT(frames, VM_FIXED_FRAMES);
  EXPECT_LE(frames, VM_MAX_FRAMES);
  // Page 16 was never used: its borrowed frame is pristine.
  EXPECT_LT(VmMapEntry(16), VM_MAX_FRAMES);
  VmReturnFrames();
  EXPECT_EQ(GetVmStats().frames, VM_FIXED_FRAMES);
  // 255 and not 254: a frame whose page was never used is dropped without being stored, while page
  // 0 keeps its data.
  EXPECT_EQ(VmMapEntry(16), 255);
  EXPECT_EQ(VmPtr(a)[99], 7);
}

TEST_F(VmemTest, QueueDeliversInOrderAndZeroFillsTheRest) {
  VmQueue q;
  VmQueueInit(q);
  std::string data = Pattern(5000);
  // The puts are cut around the 1900-byte staging buffer: the first two bring 1899 bytes, one
  // short of full, and the third crosses the limit.
  VmQueuePut(q, data.data(), 1000);
  VmQueuePut(q, data.data() + 1000, 899);
  VmQueuePut(q, data.data() + 1899, 3101);
  std::string got(3000, 'x');
  EXPECT_EQ(VmQueueGet(q, got.data(), 3000), 3000u);
  EXPECT_EQ(got, data.substr(0, 3000));
  std::string tail(2500, 'x');
  EXPECT_EQ(VmQueueGet(q, tail.data(), 2500), 2000u);
  EXPECT_EQ(tail.substr(0, 2000), data.substr(3000));
  EXPECT_EQ(tail.substr(2000), std::string(500, '\0'));
  // More put after reading comes out next.
  VmQueuePut(q, "abc", 3);
  char abc[3];
  EXPECT_EQ(VmQueueGet(q, abc, 3), 3u);
  EXPECT_EQ(std::string(abc, 3), "abc");
  VmQueueFree(q);
  EXPECT_TRUE(VmIsNull(q.first));
}

TEST_F(VmemTest, AnUnchangedPageIsNotWrittenAgainButAChangedOneIs) {
  StartWithoutExtendedMemory();
  std::vector<VmAddr> blocks;
  for (int i = 0; i < 2 * VM_FIXED_FRAMES; ++i) {
    VmAddr a = VmAlloc(1048);
    std::memset(VmPtr(a), i, 1048);
    blocks.push_back(a);
  }
  // Read every block twice over: each page comes back from the swap file and
  // leaves again unchanged.
  const uint32_t before = GetVmStats().swapWrites;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 2 * VM_FIXED_FRAMES; ++i) ASSERT_EQ(VmPtr(blocks[i])[0], i);
  // At most 16 pages were in frames and not yet stored before the reading began, hence the limit
  // of 16.
  const uint32_t afterReads = GetVmStats().swapWrites;
  // Pages never written before are stored once; none is stored twice.
  EXPECT_LE(afterReads - before, static_cast<uint32_t>(VM_FIXED_FRAMES));
  for (int i = 0; i < 2 * VM_FIXED_FRAMES; ++i) VmPtr(blocks[i])[5] = static_cast<uint8_t>(100 + i);
  for (int i = 0; i < 2 * VM_FIXED_FRAMES; ++i) ASSERT_EQ(VmPtr(blocks[i])[0], i);
  // No more than 16 of the 32 changed pages can still be resident, so at least 16 have been stored
  // anew.
  EXPECT_GE(GetVmStats().swapWrites - afterReads, static_cast<uint32_t>(VM_FIXED_FRAMES));
  for (int i = 0; i < 2 * VM_FIXED_FRAMES; ++i) {
    ASSERT_EQ(VmPtr(blocks[i])[5], 100 + i);
    ASSERT_EQ(VmPtr(blocks[i])[1047], i);
  }
}

TEST_F(VmemTest, ReadingAQueueGivesItsChunksBack) {
  VmQueue q;
  VmQueueInit(q);
  std::string data = Pattern(20000);
  VmQueuePut(q, data.data(), static_cast<uint32_t>(data.size()));
  std::string got(20000, 'x');
  EXPECT_EQ(VmQueueGet(q, got.data(), 20000), 20000u);
  EXPECT_EQ(got, data);
  // The chunks read are free again: a queue of the same size refilled now
  // takes no new pages.
  uint16_t highest = 0;
  VmQueue again;
  VmQueueInit(again);
  VmQueuePut(again, data.data(), static_cast<uint32_t>(data.size()));
  std::string back(20000, 'x');
  EXPECT_EQ(VmQueueGet(again, back.data(), 20000), 20000u);
  EXPECT_EQ(back, data);
  // A page with an entry other than 255 was used at some time, resident or stored, so this finds
  // how far the address space was opened.
  for (uint16_t p = 0; p < 200; ++p)
    if (VmMapEntry(p) != 255) highest = p;
  EXPECT_LT(highest, 40);
  VmQueueFree(again);
  VmQueueFree(q);
}

using VmemDeathTest = VmemTest;

// Locks taken with VmLock are held until VmUnlock, so the 17th page finds no frame it may replace.
TEST_F(VmemDeathTest, AllFramesLockedIsAnIntegrityFailure) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < VM_FIXED_FRAMES + 1; ++i) VmLock(VmAlloc(1048));
      },
      ::testing::ExitedWithCode(255), "");
}

// The loop asks for VM_MAX_PAGES + 1 whole pages; the last has no page number left.
TEST_F(VmemDeathTest, UsingUpTheAddressSpaceIsFatal165) {
  EXPECT_EXIT(
      {
        for (uint32_t i = 0; i <= VM_MAX_PAGES; ++i) VmAlloc(1048);
      },
      ::testing::ExitedWithCode(165), "");
}

TEST_F(VmemDeathTest, MissingTemporaryDirectoryIsFatal110) {
  krx::shell::Config.tempPath = "C:\\NO\\SUCH\\DIR";
  EXPECT_EXIT(VmInit(), ::testing::ExitedWithCode(110), "");
}

}  // namespace
}  // namespace krx::services
