// The screen model under arbitrary windows, cursor moves, deletes and text:
// every cell access stays on the screen and the cursor inside the window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/console.h"

namespace pf = krx::platform;

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool More() const { return pos < size; }
  // Once the input is used up this returns 0 and leaves pos alone, so an operation cut off in the
  // middle still gets all its arguments.
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  // Widths run from 10 to 120 and heights from 3 to 60, whatever the bytes are.
  int width = 10 + in.Byte() % 111;
  int height = 3 + in.Byte() % 58;
  pf::ConTestAttach(width, height);
  for (int ops = 0; in.More() && ops < 256; ++ops) {
    switch (in.Byte() % 7) {
      case 0: {
        int l = in.Byte() % 130, t = in.Byte() % 70, r = in.Byte() % 130, b = in.Byte() % 70;
        // The left and top values start at -2 and all four can pass the screen edge or cross over,
        // so the model has to cope with impossible windows.
        pf::ConSetWindow(l - 2, t - 2, r, b);
        break;
      }
      case 1: {
        size_t n = in.Byte();
        // More() is tested as well as the length, otherwise a short input would be padded with
        // zero characters up to n.
        std::string text;
        while (text.size() < n && in.More()) text += static_cast<char>(in.Byte());
        pf::ConWrite(text);
        break;
      }
      case 2:
        // The signed casts give -128 to 127, so zero and negative positions are tried too.
        pf::ConGotoXY(static_cast<int8_t>(in.Byte()), static_cast<int8_t>(in.Byte()));
        break;
      case 3:
        pf::ConDeleteLines(static_cast<int8_t>(in.Byte()));
        break;
      case 4:
        if (in.Byte() & 1) {
          pf::ConClearEol();
        } else {
          pf::ConClearWindow();
        }
        break;
      case 5:
        pf::ConSetAttr(in.Byte());
        break;
      case 6:
        pf::ConSetRender(in.Byte() & 1 ? pf::ConRender::MONO : pf::ConRender::COLOUR);
        break;
    }
    int l, t, r, b;
    pf::ConGetWindow(l, t, r, b);
    // Window corners are 1-based and inclusive, while the cursor is counted from the window's own
    // corner, hence the limits r - l + 1 and b - t + 1 below.
    Check(1 <= l && l <= r && r <= width && 1 <= t && t <= b && b <= height);
    Check(pf::ConWhereX() >= 1 && pf::ConWhereX() <= r - l + 1);
    Check(pf::ConWhereY() >= 1 && pf::ConWhereY() <= b - t + 1);
  }
  std::string screen = pf::ConTestScreenText();
  int l, t, r, b;
  pf::ConGetWindow(l, t, r, b);
  // Each row gives its width plus one more character: an 80 by 25 window makes 25 * 81 = 2025.
  Check(screen.size() == static_cast<size_t>((b - t + 1) * (r - l + 2)));
  pf::ConTestTakeOutput();
  return 0;
}
