// Small readers and gestures on the page shown in the real window.
export const q = (selector) => JSON.stringify(selector);

export const exists = (driver, selector) => driver.execute(`return !!document.querySelector(${q(selector)})`);

export const text = (driver, selector) => driver.execute(`return document.querySelector(${q(selector)})?.textContent ?? null`);

/** The texts of the toasts on screen, oldest first. */
export const toastTexts = (driver) =>
  driver.execute(`return [...document.querySelectorAll('[role="status"]')].map((e) => e.textContent)`);

/** Moves the pointer over the centre of the first element matching a CSS selector. */
export async function hover(driver, selector) {
  const id = await driver.element(selector);
  await driver.request("POST", driver.s("/actions"), {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", duration: 0, origin: { "element-6066-11e4-a52e-4f735466cecf": id }, x: 0, y: 0 }],
      },
    ],
  });
}

/** Moves the pointer to an empty spot at the bottom right of the window (the navigation bar has tooltips of its own). */
export async function hoverAway(driver) {
  await driver.request("POST", driver.s("/actions"), {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, x: 1200, y: 790 }] }],
  });
}

/** The page's start-up marks, in ms on the page's own clock, and its time origin (wall clock). */
export async function marks(driver) {
  return driver.execute(`const out = { origin: performance.timeOrigin };
    for (const m of performance.getEntriesByType("mark")) if (m.name.startsWith("merrowvane:")) out[m.name.slice(11)] = m.startTime;
    return out;`);
}

/** Answers the next file dialog with `answer` (a path or a list of paths), then presses the button that opens it. */
export async function pickWithDialog(driver, buttonSelector, answer) {
  const queued = await driver.invoke("test:queue_dialog_answer", { answer });
  if (!queued.ok) throw new Error(`queue_dialog_answer: ${JSON.stringify(queued)}`);
  await driver.click(buttonSelector);
}

/** Replaces the text of an input as a user does: select all, delete, type. */
export async function typeInto(driver, selector, text) {
  const id = await driver.element(selector);
  await driver.request("POST", driver.s(`/element/${id}/click`), {});
  await driver.request("POST", driver.s(`/element/${id}/value`), { text: `\uE009a\uE009\uE003${text}` });
}
