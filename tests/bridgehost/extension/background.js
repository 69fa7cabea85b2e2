// Opens the native port to bridgehost and answers each "tool_request" by
// acting on a real tab: browser_navigate loads the URL and waits for it,
// browser_get_page_text and browser_get_page_info read the loaded page.
const HOST = "com.orvex.bridgehost";
let port = null;
let workTab = null;

function connect() {
  port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener(onMessage);
  port.onDisconnect.addListener(() => {
    port = null;
    setTimeout(connect, 500);
  });
}

async function onMessage(message) {
  if (!message || message.type !== "tool_request") return;
  try {
    const result = await run(message.tool, message.args || {});
    port.postMessage({ type: "tool_response", id: message.id, result });
  } catch (error) {
    port.postMessage({ type: "tool_error", id: message.id, error: String((error && error.message) || error) });
  }
}

// The tab the model named when it exists, else one tab of our own.
async function tabFor(tabId) {
  if (typeof tabId === "number") {
    try {
      return (await chrome.tabs.get(tabId)).id;
    } catch (e) {}
  }
  if (workTab === null) workTab = (await chrome.tabs.create({ url: "about:blank" })).id;
  return workTab;
}

function loaded(tabId) {
  return new Promise((resolve) => {
    const check = (id, info) => {
      if (id === tabId && info.status === "complete") {
        chrome.tabs.onUpdated.removeListener(check);
        resolve();
      }
    };
    chrome.tabs.onUpdated.addListener(check);
  });
}

async function inPage(tabId, func) {
  const [frame] = await chrome.scripting.executeScript({ target: { tabId }, func });
  return frame.result;
}

async function run(tool, args) {
  const tabId = await tabFor(args.tabId);
  switch (tool) {
    case "browser_navigate": {
      const done = loaded(tabId);
      await chrome.tabs.update(tabId, { url: args.url });
      await done;
      const tab = await chrome.tabs.get(tabId);
      return `Navigated to ${tab.url} (title: ${tab.title})`;
    }
    case "browser_get_page_text":
      return await inPage(tabId, () => document.body.innerText);
    case "browser_get_page_info":
      return await inPage(tabId, () => ({ title: document.title, url: location.href }));
    default:
      throw new Error(`Unsupported tool: ${tool}`);
  }
}

connect();
