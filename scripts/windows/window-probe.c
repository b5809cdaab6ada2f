/* A test helper for tests/windows: finds a window of another program under Wine and reads
 * or operates it the way a user would, where the tests have no display to look at.
 *   window-probe.exe text CLASS TITLE SECONDS          prints the texts of the window and of
 *                                                      every control in it, one per line
 *   window-probe.exe press CLASS TITLE ID SECONDS      clicks the window's button with that id
 *                                                      once it is enabled
 *   window-probe.exe close CLASS TITLE SECONDS         asks the window, hidden or not, to close
 *                                                      (WM_CLOSE)
 *   window-probe.exe list - - SECONDS                  prints every visible top-level window:
 *                                                      class, tab, title
 * CLASS or TITLE may be "-" for any; TITLE matches a title that begins with it (installers
 * change the rest from page to page). Waits up to SECONDS for the window; exit code 0 when
 * done, 2 when no such window appeared. Texts are printed as UTF-8. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static wchar_t *Wide(const char *text) {
  if (strcmp(text, "-") == 0) return NULL;
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0);
  wchar_t *w = (wchar_t *)calloc((size_t)n, sizeof(wchar_t));
  MultiByteToWideChar(CP_UTF8, 0, text, -1, w, n);
  return w;
}

static void PrintWindowText(HWND hwnd) {
  wchar_t text[4096];
  int length = GetWindowTextW(hwnd, text, (int)(sizeof(text) / sizeof(text[0])));
  if (length <= 0) return;
  char utf8[16384];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, (int)sizeof(utf8) - 1, NULL, NULL);
  utf8[bytes] = '\0';
  /* One line per text: line breaks inside a text become " | ". */
  for (char *p = utf8; *p; ++p) {
    if (*p == '\r') *p = ' ';
    if (*p == '\n') *p = '|';
  }
  printf("%s\n", utf8);
}

static BOOL CALLBACK PrintChild(HWND hwnd, LPARAM unused) {
  (void)unused;
  if (IsWindowVisible(hwnd)) PrintWindowText(hwnd);
  return TRUE;
}

static BOOL CALLBACK PrintTopLevel(HWND hwnd, LPARAM unused) {
  (void)unused;
  if (!IsWindowVisible(hwnd)) return TRUE;
  wchar_t cls[256];
  GetClassNameW(hwnd, cls, 256);
  char utf8[1024];
  WideCharToMultiByte(CP_UTF8, 0, cls, -1, utf8, (int)sizeof(utf8), NULL, NULL);
  printf("%s\t", utf8);
  fflush(stdout);
  PrintWindowText(hwnd);
  return TRUE;
}

struct Search {
  const wchar_t *cls;
  const wchar_t *title;
  BOOL hiddenToo;
  HWND found;
};

static BOOL CALLBACK MatchTopLevel(HWND hwnd, LPARAM param) {
  struct Search *search = (struct Search *)param;
  if (!search->hiddenToo && !IsWindowVisible(hwnd)) return TRUE;
  wchar_t text[512];
  if (search->cls != NULL) {
    GetClassNameW(hwnd, text, 512);
    if (wcscmp(text, search->cls) != 0) return TRUE;
  }
  if (search->title != NULL) {
    GetWindowTextW(hwnd, text, 512);
    if (wcsncmp(text, search->title, wcslen(search->title)) != 0) return TRUE;
  }
  search->found = hwnd;
  return FALSE;
}

static HWND WaitForWindow(const wchar_t *cls, const wchar_t *title, BOOL hiddenToo, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    struct Search search = {cls, title, hiddenToo, NULL};
    EnumWindows(MatchTopLevel, (LPARAM)&search);
    if (search.found != NULL) return search.found;
    Sleep(100);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: window-probe.exe text|press|close CLASS TITLE [ID] SECONDS\n");
    return 1;
  }
  const char *action = argv[1];
  const wchar_t *cls = Wide(argv[2]);
  const wchar_t *title = Wide(argv[3]);
  const int seconds = atoi(argv[argc - 1]);
  if (strcmp(action, "list") == 0) {
    EnumWindows(PrintTopLevel, 0);
    printf("\n");
    return 0;
  }
  /* A hidden window (the tray's) can be asked to close, not read or pressed. */
  HWND hwnd = WaitForWindow(cls, title, strcmp(action, "close") == 0, seconds);
  if (hwnd == NULL) {
    fprintf(stderr, "window-probe: no window %s \"%s\"\n", argv[2], argv[3]);
    return 2;
  }
  if (strcmp(action, "text") == 0) {
    Sleep(300); /* the window is made before its controls are filled in */
    PrintWindowText(hwnd);
    EnumChildWindows(hwnd, PrintChild, 0);
    fflush(stdout);
    return 0;
  }
  if (strcmp(action, "press") == 0 && argc == 6) {
    const int id = atoi(argv[4]);
    for (int i = 0; i < seconds * 10; ++i) {
      HWND button = GetDlgItem(hwnd, id);
      if (button != NULL && IsWindowEnabled(button) && IsWindowVisible(button)) {
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
        return 0;
      }
      Sleep(100);
    }
    fprintf(stderr, "window-probe: no enabled button %d\n", id);
    return 2;
  }
  if (strcmp(action, "close") == 0) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return 0;
  }
  fprintf(stderr, "window-probe: unknown action %s\n", action);
  return 1;
}
