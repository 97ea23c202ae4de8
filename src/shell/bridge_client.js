// Injected by the desktop shell at document start into every frame of the page.
// It is the one channel between the page and the shell: `invoke` sends a command
// through the reply-capable message handler "merrowvane" and settles with the
// command's value, or is rejected with the plain message text; `dispatch` is
// called by the shell to deliver an event to the listeners registered in
// `listeners` (id -> {event, handler}).
(function () {
  "use strict";
  if (window.__MERROWVANE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers ? handlers.merrowvane : undefined;
  var listeners = new Map();

  function text(reason) {
    if (typeof reason === "string") return reason;
    if (reason && typeof reason.message === "string") return reason.message;
    return String(reason);
  }

  function invoke(cmd, args) {
    if (!channel) return Promise.reject("the desktop shell is not available");
    var sent;
    try {
      sent = channel.postMessage({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return Promise.resolve(sent).then(
      function (envelope) {
        if (typeof envelope === "string") {
          try {
            envelope = JSON.parse(envelope);
          } catch (e) {
            return Promise.reject("invalid reply from the desktop shell");
          }
        }
        if (envelope && envelope.ok === true) return envelope.value;
        if (envelope && typeof envelope.error === "string") return Promise.reject(envelope.error);
        return Promise.reject("invalid reply from the desktop shell");
      },
      function (e) {
        return Promise.reject(text(e));
      }
    );
  }

  function dispatch(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error("event handler of " + event + " failed:", e);
      }
    });
  }

  Object.defineProperty(window, "__MERROWVANE__", {
    value: Object.freeze({ invoke: invoke, dispatch: dispatch, listeners: listeners }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
