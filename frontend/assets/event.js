// The bridge between the pages and the program: commands, events and asset addresses.
(function () {
  "use strict";
  var listeners = new Map();

  // Resolves with the command's JSON result or rejects with its message string. The shell answers
  // each message as the reply to it, in text: "=" and the result's JSON, or "!" and the message. A
  // rejection without either mark comes from the web view itself and is passed on as it stands.
  function answerOf(text) {
    if (text.charAt(0) === "=") return JSON.parse(text.slice(1));
    throw text.charAt(0) === "!" ? text.slice(1) : text;
  }

  function invoke(cmd, args) {
    return window.webkit.messageHandlers.vantorel
      .postMessage({ cmd: cmd, args: args === undefined ? {} : args })
      .catch(function (error) {
        return answerOf(error instanceof Error ? error.message : String(error));
      });
  }

  // Called by the shell for every event that reaches this page.
  function dispatch(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    handlers.forEach(function (handler) {
      handler({ event: event, payload: payload });
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    var registered = invoke("plugin:event|listen", { event: event });
    return Promise.resolve(function unlisten() {
      var handlers = listeners.get(event);
      if (handlers) handlers.delete(handler);
      registered.then(function (id) {
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      });
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", {
      target: target,
      event: event,
      payload: payload === undefined ? null : payload
    });
  }

  function assetUrl(path) {
    return "asset://localhost/" + encodeURIComponent(path);
  }

  window.vantorel = Object.freeze({
    invoke: invoke,
    listen: listen,
    emit: emit,
    emitTo: emitTo,
    assetUrl: assetUrl,
    __dispatch: dispatch
  });
})();
