// The bridge between the pages and the program: commands, events and asset addresses.
(function () {
  "use strict";
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;

  function post(message) {
    window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify(message));
  }

  // Resolves with the command's JSON result or rejects with its message string.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      post({ id: id, cmd: cmd, args: args === undefined ? {} : args });
    });
  }

  // Called by the shell with the answer to call `id`.
  function answer(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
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
    __answer: answer,
    __dispatch: dispatch
  });
})();
