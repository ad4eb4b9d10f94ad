// Drives the shipped desktop program on an X display as a user would: starts
// it, waits for its window and its node on 127.0.0.1:8080, takes a picture of
// the window once the start page is drawn, closes the window and watches what
// remains. Prints one line "APP-DRIVER {json}" with what it saw.
// Usage: zshell_app_driver PROGRAM NODE_DATA_DIR SCREENSHOT.png
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Streams to end of file instead of asking for a size first, because files under /proc report a
// size of 0. A file that cannot be opened, such as one of a process that has just ended, gives an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Live processes whose environment names this data directory.
std::vector<pid_t> nodes_of(const std::string& data_dir) {
  // The match is on text, so the directory must be spelled exactly as the process got it. A child
  // that inherited the variable counts as well.
  std::vector<pid_t> found;
  const std::string wanted = "DATA_DIR=" + data_dir;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    // The state letter follows the program name, which stands in parentheses and may contain some
    // itself, so the last ')' is the one to look for. In "812 (a) b) Z 1" the state is two
    // characters after it. A zombie (Z) has already ended and is skipped; so is a process whose
    // stat came back empty.
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    std::string environ = read_file(entry.path() / "environ");
    // The entries are separated by NUL bytes and compared whole, so "/tmp/a" does not match a
    // process using "/tmp/ab". For a last entry without a NUL, compare stops at the end of the
    // text and the loop breaks.
    for (size_t at = 0; at < environ.size();) {
      auto end = environ.find('\0', at);
      if (environ.compare(at, end - at, wanted) == 0) found.push_back(std::stoi(name));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// The status code of GET /health on the local node, or 0 when nothing answers.
int health_status() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  int status = 0;
  // Without this limit a node that accepts the connection but stays silent would block the polling
  // in main; after two seconds recv fails and the status stays 0.
  timeval limit{2, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // would end the driver.
    if (send(sock, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
      char head[32] = {0};
      // In "HTTP/1.0 200 OK" the code starts at offset 9, so more than 12 bytes must have arrived
      // for it to be complete. Reading one byte less than the zeroed buffer holds keeps it
      // terminated for atoi.
      if (recv(sock, head, sizeof head - 1, 0) > 12 && std::strncmp(head, "HTTP/1.", 7) == 0) status = std::atoi(head + 9);
    }
  }
  close(sock);
  return status;
}

// Searches depth first, since a window manager may put the program's window inside a frame of its
// own. The title must match exactly and the window must be viewable, so one that is created but
// not yet shown is passed over. Returns 0 when there is none.
Window find_window(Display* display, Window under, const char* title) {
  Window root_out, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root_out, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &name) && name && std::strcmp(name, title) == 0 &&
        XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
    if (!found) found = find_window(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

// Rows from the top, three bytes a pixel without padding. At width 1200 the pixel (10, 2) starts
// at byte (2 * 1200 + 10) * 3 = 7230. at() does not check its range, so callers stay inside the
// picture.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// A failure at either X call returns a picture of width 0, which start_page_with_bar takes as "not
// drawn yet".
Picture grab(Display* display, Window window) {
  Picture picture;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return picture;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return picture;
  picture.width = attributes.width;
  picture.height = attributes.height;
  picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      unsigned char* out = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
      // Each mask selects a channel and its trailing zero bits give the shift. With a red mask of
      // 0xff0000 the shift is 16, and pixel 0x6366f1 becomes 99, 102, 241.
      out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
      out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
      out[2] = static_cast<unsigned char>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
    }
  XDestroyImage(image);
  return picture;
}

// Counts pixels in a rectangle whose right and bottom edges are excluded, clipped to the picture.
// The tolerance applies to each channel separately and includes its limit: 99 with tolerance 24
// accepts 75 to 123.
int count_near(const Picture& picture, int x0, int y0, int x1, int y1, int r, int g, int b, int tolerance) {
  int count = 0;
  for (int y = std::max(0, y0); y < std::min(picture.height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(picture.width, x1); ++x) {
      const unsigned char* p = picture.at(x, y);
      if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance) ++count;
    }
  return count;
}

// The node's start page draws its indigo download button; the bar is a dark
// tab at the bottom centre with grey arrows.
bool start_page_with_bar(const Picture& p, nlohmann::json& seen) {
  if (p.width == 0) return false;
  // The lowest 60 rows are left out so that the bar cannot add to the button's count. In a
  // 1200x800 window the arrows are sought in x 480 to 719 and y 754 to 799, and the bar's darkness
  // is read at (540, 796).
  int indigo = count_near(p, 0, 0, p.width, p.height - 60, 99, 102, 241, 24);
  int arrows = count_near(p, p.width / 2 - 120, p.height - 46, p.width / 2 + 120, p.height, 161, 161, 170, 30);
  const unsigned char* bar = p.at(p.width / 2 - 60, p.height - 4);
  seen = {{"indigo_pixels", indigo}, {"arrow_pixels", arrows}, {"bar_pixel", {bar[0], bar[1], bar[2]}}};
  return indigo > 1000 && arrows > 20 && bar[0] + bar[1] + bar[2] < 60;
}

// libpng's simplified writer needs the version set beforehand. The row stride of 0 lets it work
// out tightly packed rows, which is how Picture stores them.
bool save_png(const Picture& picture, const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&image, path.c_str(), 0, picture.rgb.data(), 0, nullptr) != 0;
}

// Sends the message a window manager sends for its close button, so the program goes through its
// own shutdown instead of losing its connection. The flush matters: main makes no X call while it
// then waits for the process, and the event could stay in Xlib's buffer.
void close_like_a_user(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// Polls every 200 ms and checks once more after the deadline, so the check runs at least once. A
// slow check can overrun the limit.
template <typename Check>
bool wait_until(std::chrono::milliseconds limit, Check check) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return check();
}

}  // namespace

// Exits with 2 for wrong arguments and 1 without a display. Once the report is printed the exit
// code is 0 whatever it says, so the caller has to judge the values.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: zshell_app_driver PROGRAM NODE_DATA_DIR SCREENSHOT.png\n";
    return 2;
  }
  const std::string program = argv[1], data_dir = argv[2], screenshot = argv[3];
  nlohmann::json report;
  // Taken before the start, so that a 200 later on can be told from a node that was already
  // running.
  report["port_free_before"] = health_status() == 0 && nodes_of(data_dir).empty();

  pid_t app = fork();
  if (app == 0) {
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only if the program could not be started; _exit leaves the parent's copied buffers
    // and exit handlers alone. The report then shows exit code 127.
    _exit(127);
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    kill(app, SIGKILL);
    std::cout << "APP-DRIVER {\"error\":\"no display\"}" << std::endl;
    return 1;
  }
  Window window = 0;
  wait_until(60s, [&] { return (window = find_window(display, DefaultRootWindow(display), "Zanvo Network Chain")) != 0; });
  report["window"] = window != 0;
  report["node_health"] = 0;
  // Each poll stores its status, so the report keeps the last answer even when 200 never comes.
  wait_until(60s, [&] { return (report["node_health"] = health_status()) == 200; });
  auto nodes = nodes_of(data_dir);
  report["nodes_while_open"] = nodes.size();
  if (!nodes.empty()) {
    std::error_code ec;
    report["node_program"] = fs::read_symlink("/proc/" + std::to_string(nodes[0]) + "/exe", ec).string();
  }
  if (window) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    report["size"] = {attributes.width, attributes.height};
    Picture picture;
    nlohmann::json seen;
    // picture and seen are overwritten by each attempt. If the page never appears, the last
    // picture is still saved, next to the pixel counts that failed.
    report["start_page"] = wait_until(60s, [&] {
      picture = grab(display, window);
      return start_page_with_bar(picture, seen);
    });
    report["pixels"] = seen;
    report["screenshot"] = save_png(picture, screenshot);
    close_like_a_user(display, window);
  }
  int status = 0;
  // With WNOHANG waitpid returns 0 while the program runs and its id once it has ended. If no
  // window was found nothing asked it to close, and this wait runs its full 30 seconds.
  bool ended = wait_until(30s, [&] { return waitpid(app, &status, WNOHANG) == app; });
  if (!ended) {
    // The second waitpid blocks until the killed process is reaped and fills in status. A SIGKILL
    // is reported as 128 + 9 = 137.
    kill(app, SIGKILL);
    waitpid(app, &status, 0);
  }
  report["ended_on_close"] = ended;
  report["exit_code"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The program stops its node before it ends; give the process table a moment.
  wait_until(5s, [&] { return nodes_of(data_dir).empty(); });
  report["nodes_after_close"] = nodes_of(data_dir).size();
  report["node_health_after_close"] = health_status();
  XCloseDisplay(display);
  std::cout << "APP-DRIVER " << report.dump() << std::endl;
  return 0;
}
