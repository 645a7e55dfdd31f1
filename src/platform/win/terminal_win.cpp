// The Windows console backend. It draws the 80x25 cells with WriteConsoleOutputW at the
// top left of the console window, with their code page 437 glyphs and the console's 16
// colours (which are the PC's, attribute for attribute), reads the keys with
// ReadConsoleInputW as PC key values, turns Ctrl+Break and the closing of the window into
// a break, and gives the console back on every way out, the final screen left standing in
// the window with the cursor below it, as a DOS program left its screen.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cp437_glyphs.h"
#include "platform/errors.h"
#include "platform/terminal.h"
#include "platform/terminal_internal.h"
#include "platform/terminal_text.h"
#include "platform/wait.h"

namespace vni {

namespace {

std::string Extended(int code) {
  return std::string{'\0', static_cast<char>(code)};
}

// Extended PC codes of Alt with a letter or digit (the scan codes of the keys).
int AltCode(wchar_t ch, WORD virtual_key) {
  static constexpr std::string_view kLetterRows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  static constexpr int kFirst[] = {16, 30, 44};
  if (virtual_key >= 'A' && virtual_key <= 'Z') {
    for (int row = 0; row < 3; ++row) {
      const size_t at = kLetterRows[row].find(static_cast<char>(virtual_key));
      if (at != std::string_view::npos) return kFirst[row] + static_cast<int>(at);
    }
  }
  if (virtual_key >= '1' && virtual_key <= '9') return 120 + (virtual_key - '1');
  if (virtual_key == '0') return 129;
  switch (virtual_key) {
    case VK_OEM_MINUS:
      return 130;
    case VK_OEM_PLUS:
      return 131;
    case VK_BACK:
      return 14;
    case VK_RETURN:
      return 28;
    default:
      break;
  }
  (void)ch;
  return -1;
}

// The extended code of a key without a character, or -1.
int ExtendedCode(WORD virtual_key, DWORD modifiers) {
  const bool ctrl = (modifiers & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  const bool alt = (modifiers & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
  const bool shift = (modifiers & SHIFT_PRESSED) != 0;
  struct Codes {
    WORD key;
    int plain, ctrl, alt;
  };
  static constexpr Codes kCursor[] = {
      {VK_UP, 72, 141, 152},     {VK_DOWN, 80, 145, 160}, {VK_LEFT, 75, 115, 155},
      {VK_RIGHT, 77, 116, 157},  {VK_HOME, 71, 119, 151}, {VK_END, 79, 117, 159},
      {VK_PRIOR, 73, 132, 153},  {VK_NEXT, 81, 118, 161}, {VK_INSERT, 82, 146, 162},
      {VK_DELETE, 83, 147, 163}, {VK_CLEAR, 76, 76, 76},
  };
  for (const Codes& codes : kCursor) {
    if (codes.key == virtual_key) return alt ? codes.alt : ctrl ? codes.ctrl : codes.plain;
  }
  if (virtual_key >= VK_F1 && virtual_key <= VK_F10) {
    const int n = virtual_key - VK_F1;
    return (alt ? 104 : ctrl ? 94 : shift ? 84 : 59) + n;
  }
  if (virtual_key == VK_F11 || virtual_key == VK_F12) {
    const int n = virtual_key - VK_F11;
    return (alt ? 139 : ctrl ? 137 : shift ? 135 : 133) + n;
  }
  if (virtual_key == VK_TAB && shift) return 15;
  return -1;
}

class ConsoleTerminal;

std::atomic<ConsoleTerminal*> g_terminal{nullptr};
// The console's modes at the start, for a restore from the control handler.
HANDLE g_input = nullptr;
DWORD g_saved_input_mode = 0;
bool g_have_saved_input_mode = false;

// When the first break came (GetTickCount64 milliseconds), 0 before.
std::atomic<unsigned long long> g_first_break_millis{0};
constexpr unsigned long long kSameBreakMillis = 500;
// How long Windows is kept from ending the program after the window was closed: the
// break's grace with room to spare.
constexpr DWORD kCloseGraceMillis = 4500;

BOOL WINAPI OnControlEvent(DWORD event) {
  // The control handler runs on a thread of its own. The first event is a break; a later
  // one, while that is still going on, ends the program at once.
  const unsigned long long now = GetTickCount64();
  const unsigned long long first = g_first_break_millis.load();
  if (first != 0) {
    if (now - first < kSameBreakMillis) return TRUE;
    if (g_have_saved_input_mode) SetConsoleMode(g_input, g_saved_input_mode);
    ExitProcess(kExitBreak);
  }
  g_first_break_millis.store(now);
  RequestBreak();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the program when the handler returns: hold it while the program
    // leaves the server.
    Sleep(kCloseGraceMillis);
  }
  return TRUE;
}

void RestoreOpenTerminal();

class ConsoleTerminal final : public TerminalBackend {
 public:
  ~ConsoleTerminal() override { Restore(cells_); }

  bool Init(std::string* reason) {
    input_ = GetStdHandle(STD_INPUT_HANDLE);
    screen_ = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (input_ == nullptr || input_ == INVALID_HANDLE_VALUE || !GetConsoleMode(input_, &mode) ||
        screen_ == nullptr || screen_ == INVALID_HANDLE_VALUE ||
        !GetConsoleMode(screen_, &output_mode_)) {
      *reason = "standard input and output must be a console";
      return false;
    }
    input_mode_ = mode;
    g_input = input_;
    g_saved_input_mode = mode;
    g_have_saved_input_mode = true;
    // Keys as they are typed, Ctrl+C among them (the key 3); size changes reported.
    SetConsoleMode(input_, ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS);

    // The window is cleared, as the terminal's screen is on Linux; the screen is drawn
    // at its top left.
    MeasureWindow();
    ClearWindow();
    active_ = true;
    cells_.fill(Cell{});
    shadow_valid_ = false;
    g_terminal.store(this);
    InstallHandlers();
    Draw();
    return true;
  }

  void Present(const CellGrid& cells, int cursor_row, int cursor_column) override {
    cells_ = cells;
    cursor_row_ = cursor_row;
    cursor_column_ = cursor_column;
    if (!active_) return;
    Draw();
  }

  void PollKeys(std::deque<std::string>& keys) override {
    if (!active_) return;
    INPUT_RECORD records[64];
    DWORD pending = 0;
    while (GetNumberOfConsoleInputEvents(input_, &pending) && pending > 0) {
      DWORD got = 0;
      if (!ReadConsoleInputW(input_, records, 64, &got) || got == 0) return;
      for (DWORD i = 0; i < got; ++i) {
        if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) {
          MeasureWindow();
          shadow_valid_ = false;
          Draw();
          continue;
        }
        if (records[i].EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        if (!key.bKeyDown) continue;
        const size_t before = keys.size();
        for (WORD n = 0; n < (key.wRepeatCount == 0 ? 1 : key.wRepeatCount); ++n)
          TakeKey(key, keys);
        // A key typed while the notice hides the screen is thrown away: its answer would
        // be to a question the operator cannot see.
        if (too_small_) keys.resize(before);
      }
    }
  }

  // The console's input: the waiter waits on its handle.
  int InputFd() const override { return 0; }

  void Restore(const CellGrid& final_cells) override {
    if (!active_) return;
    active_ = false;
    ConsoleTerminal* self = this;
    g_terminal.compare_exchange_strong(self, nullptr);
    SetConsoleMode(input_, input_mode_);
    // The cursor goes to the start of the row below the last one that shows anything,
    // where the shell's prompt comes next (a row beyond the window scrolls it).
    const int last_row = LastShownRow(final_cells);
    SetConsoleTextAttribute(screen_, 0x07);
    DWORD written = 0;
    if (last_row == 0) {
      SetConsoleCursorPosition(
          screen_, COORD{static_cast<SHORT>(window_left_), static_cast<SHORT>(window_top_)});
    } else {
      SetConsoleCursorPosition(screen_, COORD{static_cast<SHORT>(window_left_),
                                              static_cast<SHORT>(window_top_ + last_row - 1)});
      WriteConsoleW(screen_, L"\n", 1, &written, nullptr);
    }
  }

  void RestoreWithLastCells() { Restore(cells_); }

 private:
  static void TakeKey(const KEY_EVENT_RECORD& key, std::deque<std::string>& keys) {
    const WORD vk = key.wVirtualKeyCode;
    const DWORD modifiers = key.dwControlKeyState;
    const wchar_t ch = key.uChar.UnicodeChar;
    const bool ctrl = (modifiers & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    // AltGr is Ctrl with the right Alt: its characters are characters.
    const bool alt =
        (modifiers & LEFT_ALT_PRESSED) != 0 || ((modifiers & RIGHT_ALT_PRESSED) != 0 && !ctrl);
    if (alt) {
      const int code = AltCode(ch, vk);
      if (code >= 0) {
        keys.push_back(Extended(code));
        return;
      }
    }
    // Some consoles (Wine's) give Esc, Enter and Backspace without their character.
    switch (vk) {
      case VK_ESCAPE:
        keys.emplace_back(1, '\x1b');
        return;
      case VK_RETURN:
        keys.emplace_back(1, '\r');
        return;
      case VK_BACK:
        keys.emplace_back(1, '\b');
        return;
      default:
        break;
    }
    if (ch != 0 && !(vk == VK_TAB && (modifiers & SHIFT_PRESSED) != 0)) {
      const int byte = UnicodeToCp437(static_cast<char32_t>(ch));
      if (byte >= 0) keys.emplace_back(1, static_cast<char>(byte));
      return;
    }
    const int extended = ExtendedCode(vk, modifiers);
    if (extended >= 0) keys.push_back(Extended(extended));
  }

  // Blanks every cell of the window, light grey on black.
  void ClearWindow() {
    DWORD written = 0;
    for (int row = 0; row < window_rows_; ++row) {
      const COORD at{static_cast<SHORT>(window_left_), static_cast<SHORT>(window_top_ + row)};
      FillConsoleOutputCharacterW(screen_, L' ', static_cast<DWORD>(window_columns_), at, &written);
      FillConsoleOutputAttribute(screen_, 0x07, static_cast<DWORD>(window_columns_), at, &written);
    }
  }

  // Notes where the window stands in the buffer and whether it shows 80x25 cells.
  void MeasureWindow() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(screen_, &info)) return;
    window_top_ = info.srWindow.Top;
    window_left_ = info.srWindow.Left;
    window_rows_ = info.srWindow.Bottom - info.srWindow.Top + 1;
    window_columns_ = info.srWindow.Right - info.srWindow.Left + 1;
    too_small_ = window_rows_ < kRows || window_columns_ < kColumns;
  }

  void Draw() {
    if (too_small_) {
      DrawNotice();
      return;
    }
    if (notice_shown_) {
      notice_shown_ = false;
      shadow_valid_ = false;
      FlushConsoleInputBuffer(input_);
    }
    if (!shadow_valid_ || shadow_ != cells_) {
      std::vector<CHAR_INFO> out(static_cast<size_t>(kRows * kColumns));
      for (size_t at = 0; at < out.size(); ++at) {
        out[at].Char.UnicodeChar = static_cast<WCHAR>(Cp437ToUnicode(cells_[at].ch));
        // The console's attributes are the PC's; the blink bit would be a bright
        // background there, so it goes.
        out[at].Attributes = static_cast<WORD>(cells_[at].attr & 0x7F);
      }
      const COORD size{kColumns, kRows};
      const COORD from{0, 0};
      SMALL_RECT region{static_cast<SHORT>(window_left_), static_cast<SHORT>(window_top_),
                        static_cast<SHORT>(window_left_ + kColumns - 1),
                        static_cast<SHORT>(window_top_ + kRows - 1)};
      WriteConsoleOutputW(screen_, out.data(), size, from, &region);
      shadow_ = cells_;
      shadow_valid_ = true;
    }
    CONSOLE_CURSOR_INFO cursor{25, TRUE};
    SetConsoleCursorInfo(screen_, &cursor);
    const COORD at{static_cast<SHORT>(window_left_ + cursor_column_ - 1),
                   static_cast<SHORT>(window_top_ + cursor_row_ - 1)};
    SetConsoleCursorPosition(screen_, at);
  }

  void DrawNotice() {
    if (notice_shown_ && notice_rows_ == window_rows_ && notice_columns_ == window_columns_) return;
    notice_shown_ = true;
    notice_rows_ = window_rows_;
    notice_columns_ = window_columns_;
    shadow_valid_ = false;
    char size[64];
    std::snprintf(size, sizeof size, "This one has %d x %d.", window_columns_, window_rows_);
    const char* lines[] = {"Console too small.",
                           "vni needs 80 columns",
                           "by 25 rows.",
                           size,
                           "",
                           "Make the window at least",
                           "80x25 (its Properties,",
                           "Layout).",
                           "",
                           "Keys typed now are ignored."};
    ClearWindow();
    DWORD written = 0;
    SHORT row = 0;
    for (const char* text : lines) {
      if (row >= window_rows_) break;
      const COORD at{static_cast<SHORT>(window_left_), static_cast<SHORT>(window_top_ + row++)};
      const DWORD length = static_cast<DWORD>(
          std::min<size_t>(std::strlen(text), static_cast<size_t>(window_columns_)));
      WriteConsoleOutputCharacterA(screen_, text, length, at, &written);
    }
    CONSOLE_CURSOR_INFO cursor{25, FALSE};
    SetConsoleCursorInfo(screen_, &cursor);
  }

  static void InstallHandlers() {
    SetConsoleCtrlHandler(OnControlEvent, TRUE);
    InstallRestoreSafetyNets(RestoreOpenTerminal);
  }

  HANDLE input_ = nullptr;
  HANDLE screen_ = nullptr;
  DWORD input_mode_ = 0;
  DWORD output_mode_ = 0;
  bool active_ = false;
  bool too_small_ = false;
  int window_top_ = 0;
  int window_left_ = 0;
  int window_rows_ = kRows;
  int window_columns_ = kColumns;
  CellGrid cells_{};
  CellGrid shadow_{};
  bool shadow_valid_ = false;
  bool notice_shown_ = false;
  int notice_rows_ = 0;
  int notice_columns_ = 0;
  int cursor_row_ = 1;
  int cursor_column_ = 1;
};

void RestoreOpenTerminal() {
  if (ConsoleTerminal* terminal = g_terminal.load()) terminal->RestoreWithLastCells();
}

}  // namespace

std::unique_ptr<TerminalBackend> TerminalBackend::Open(std::string* reason) {
  std::string why;
  if (g_terminal.load() != nullptr) {
    why = "the console is already in use";
  } else {
    auto terminal = std::make_unique<ConsoleTerminal>();
    if (terminal->Init(&why)) return terminal;
  }
  if (reason != nullptr) *reason = why;
  return nullptr;
}

}  // namespace vni
