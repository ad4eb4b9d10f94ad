#pragma once
// The navigation bar every page of the window gets, and the page API that
// lets our own pages call the shell's commands.
#include <string>
#include <string_view>

namespace zshell {

/// The bar's rules. Also installed as a user style sheet, which the page's
/// policy does not govern (the script's own <style> carries no nonce).
std::string_view navigation_bar_css();
/// Adds the bar once per document (id "zanvo-shell-nav").
std::string navigation_bar_script();
/// The script world where the bridge to the program's commands lives; pages
/// cannot run code there, nor reach its message handler.
inline constexpr std::string_view kBridgeWorld = "zanvo-shell";
/// Defines window.__ZANVO_DESKTOP__ (core.invoke, invoke, event.listen/
/// unlisten/emit, and `nodes`: the local, public, relay and LAN node bases
/// the program's policy allows) for the page, and hands target=_blank links
/// to the system. Calls go to the bridge as document events.
std::string page_api_script();
/// Runs in the bridge world of the top frame: passes the page's calls to the
/// "zanvo" message handler, naming the frame that sends them, and hands the
/// answers back as document events.
std::string page_bridge_script();

}  // namespace zshell
