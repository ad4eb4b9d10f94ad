/*
 * Builds the style sheet and the scripts that the window puts into its pages. The bar's script
 * embeds the bar's CSS as a JavaScript string. The page API and the bridge are two ends of one
 * channel: invoke numbers a call and sends it as a "zanvo-shell-call" event, the bridge posts it
 * to the native handler, and the answer returns as a "zanvo-shell-reply" event with the same
 * number. The event names and the JSON fields id, cmd, args and reply must therefore stay the same
 * in both scripts.
 */
#include "core/navbar.hpp"

#include "core/settings.hpp"

namespace zshell {

// The view refers to a string literal, so it stays valid for the whole run. The padding on body
// leaves room at the page's end for the fixed bar.
std::string_view navigation_bar_css() {
  return "#zanvo-shell-nav{position:fixed; bottom:0; left:50%; transform:translateX(-50%); z-index:99999;"
         "display:inline-flex; justify-content:center; align-items:center; gap:32px;"
         "height:46px; background:rgba(9,9,11,.92); backdrop-filter:blur(16px);"
         "border-top:1px solid #27272a; border-left:1px solid #27272a; border-right:1px solid #27272a;"
         "border-radius:14px 14px 0 0; padding:0 36px;"
         "-webkit-app-region:no-drag; user-select:none;}\n"
         "#zanvo-shell-nav button{background:none; border:none; color:#a1a1aa; font-size:20px;"
         "width:48px; height:36px; border-radius:10px; cursor:pointer;"
         "display:flex; align-items:center; justify-content:center;"
         "transition: background .15s, color .15s;}\n"
         "#zanvo-shell-nav button:hover{background:#27272a; color:#e4e4e7;}\n"
         "#zanvo-shell-nav button:active{background:#3f3f46; color:#fafafa;}\n"
         "body{padding-bottom:42px !important;}\n";
}

// Meant to be run repeatedly on one document: a run that comes before head and body exist does
// nothing, a later one adds the bar, and further ones stop at the id check.
std::string navigation_bar_script() {
  std::string css(navigation_bar_css());
  std::string quoted;
  // The CSS ends up between double quotes in JavaScript, where a raw line break is a syntax error
  // and a bare quote would end the string. A line break becomes the two characters \n, and quotes
  // and backslashes get a backslash in front.
  for (char c : css) {
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else {
      quoted += c;
    }
  }
  return "(function(){\n"
         "if (document.getElementById('zanvo-shell-nav')) return;\n"
         "if (!document.body || !document.head) return;\n"
         "var bar = document.createElement('div');\n"
         "bar.id = 'zanvo-shell-nav';\n"
         "bar.innerHTML = '<button id=\"zvn-back\" title=\"Pr\\u00e9c\\u00e9dent\">\\u25c0</button>'"
         " + '<button id=\"zvn-home\" title=\"Accueil\">\\u2302</button>'"
         " + '<button id=\"zvn-fwd\" title=\"Suivant\">\\u25b6</button>';\n"
         "var style = document.createElement('style');\n"
         "style.textContent = \"" +
         quoted +
         "\";\n"
         "document.head.appendChild(style);\n"
         "document.body.appendChild(bar);\n"
         "document.getElementById('zvn-back').addEventListener('click', function(){ history.back(); });\n"
         "document.getElementById('zvn-home').addEventListener('click', function(){ window.location = '/'; });\n"
         "document.getElementById('zvn-fwd').addEventListener('click', function(){ history.forward(); });\n"
         "})();\n";
}

// The script stops early in framed pages, on other schemes and where the API already exists. Each
// invoke keeps its promise's functions in pending under a fresh number, so answers may arrive in
// any order. An entry is deleted before it is settled, which makes a second answer with the same
// number a no-op. The reply field is itself JSON text, hence the second parse. Event listeners
// live in the page alone: emit calls them directly and swallows what they throw, so one failing
// listener does not stop the others.
std::string page_api_script() {
  // The nodes the pages may turn to are the ones the program's policy lets them reach.
  const std::string nodes = "{local: '" + std::string(kLocalNodeUrl) + "', publicNode: 'https://" +
                            std::string(public_node_host()) + "', relayNode: 'https://" +
                            std::string(relay_node_host()) + "', lan: '" + std::string(lan_node_base()) + "'}";
  std::string script = R"JS((function(){
if (window.__ZANVO_DESKTOP__ || location.protocol !== 'zanvo:' || window !== window.top) return;
var pending = {};
var nextCall = 1;
document.addEventListener('zanvo-shell-reply', function(e){
  var answer;
  try { answer = JSON.parse(e.detail); } catch (x) { return; }
  var call = pending[answer.id];
  if (!call) return;
  delete pending[answer.id];
  var reply;
  try { reply = JSON.parse(answer.reply); } catch (x) { call.reject('invalid reply'); return; }
  if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
});
function invoke(cmd, args) {
  return new Promise(function(resolve, reject){
    var id = nextCall++;
    pending[id] = {resolve: resolve, reject: reject};
    document.dispatchEvent(new CustomEvent('zanvo-shell-call', {detail: JSON.stringify(
        {id: id, cmd: String(cmd), args: args === undefined ? {} : args})}));
  });
}
var listeners = {};
var nextId = 1;
var event = {
  listen: function(name, callback) {
    var id = nextId++;
    (listeners[name] = listeners[name] || {})[id] = callback;
    return Promise.resolve(function(){ delete listeners[name][id]; });
  },
  unlisten: function(name, id) { if (listeners[name]) delete listeners[name][id]; return Promise.resolve(); },
  emit: function(name, payload) {
    var set = listeners[name] || {};
    Object.keys(set).forEach(function(k){ try { set[k]({event: name, payload: payload}); } catch (e) {} });
    return Promise.resolve();
  }
};
window.__ZANVO_DESKTOP__ = {core: {invoke: invoke}, invoke: invoke, event: event, nodes: Object.freeze(NODES)};
document.addEventListener('click', function(e){
  var link = e.target && e.target.closest ? e.target.closest('a') : null;
  if (!link || link.target !== '_blank') return;
  var href = link.href || '';
  if (/^(https?:\/\/|mailto:|tel:)/.test(href)) {
    e.preventDefault();
    invoke('plugin:shell|open', {path: href}).catch(function(){});
  }
}, true);
})();
)JS";
  // Replaces the first "NODES" in the script, 5 characters long. The search is case-sensitive, so
  // the key "nodes" does not match, but the word must not appear earlier in the script.
  script.replace(script.find("NODES"), 5, nodes);
  return script;
}

// Details cross between the two script worlds as JSON strings, not as objects. If the handler
// rejects, the page still gets an answer, in the same ok/error form as a normal reply, so its
// promise is rejected instead of staying open.
std::string page_bridge_script() {
  return R"JS((function(){
if (window !== window.top) return;
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zanvo;
if (!handler) return;
document.addEventListener('zanvo-shell-call', function(e){
  var call;
  try { call = JSON.parse(e.detail); } catch (x) { return; }
  function give(reply) {
    document.dispatchEvent(new CustomEvent('zanvo-shell-reply', {detail: JSON.stringify({id: call.id, reply: reply})}));
  }
  handler.postMessage({cmd: String(call.cmd), args: call.args === undefined ? {} : call.args,
                       frame: String(location.href), top: window === window.top})
      .then(give, function(){ give(JSON.stringify({ok: false, error: 'Command ' + call.cmd + ' failed'})); });
});
})();
)JS";
}

}  // namespace zshell
