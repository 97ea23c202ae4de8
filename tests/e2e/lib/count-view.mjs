// The count view (the three tables of a file.count_files answer) as the page
// shows it, and what it shows for the fixture folder of
// tests/fixtures/count-tree (English texts of the shipped translation).

/** The cell texts of the three tables inside `scope` (a CSS selector), or null before they are drawn. */
export function readCountTables(driver, scope) {
  return driver.execute(
    `const [scope] = arguments;
    const rows = (label) => [...document.querySelectorAll(scope + ' [aria-label="' + label + '"] tbody tr')]
      .map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent));
    const total = rows("Count Files - Total");
    return total.length ? { total, paths: rows("Count Files - Paths"), types: rows("Count Files File Types") } : null;`,
    [scope],
  );
}

/** The tables for the fixture folder counted alone, whose "~" form is `key`. */
export function expectedCountTables(key) {
  return {
    total: [
      ["Folders", "3"],
      ["Files", "5"],
      ["File types", "4"],
      ["Total size", "3.8 KB (3796 bytes)"],
    ],
    paths: [[key, "3", "5", "3.8 KB"]],
    // A file without an extension is counted on a row with an empty cell.
    types: [
      ["(no extension)", "1", "250 B"],
      ["TXT", "1", "10 B"],
      ["md", "1", "2 KB"],
      ["txt", "2", "1.5 KB"],
    ],
  };
}
