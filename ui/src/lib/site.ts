// Addresses the UI opens or recognises. They are settings of the application,
// kept in one place.

/** The maker's website: its host, and its root address. */
export const WEBSITE_HOST = "merrowvane.app";
export const WEBSITE_ROOT = `https://${WEBSITE_HOST}/`;

/** The code-hosting site where the program's and the translations' sources live. */
export const CODE_HOSTING_HOST = "github.com";
export const SOURCE_REPOSITORY = `https://${CODE_HOSTING_HOST}/merrowvane/merrowvane`;
export const TRANSLATIONS_REPOSITORY = `https://${CODE_HOSTING_HOST}/merrowvane/merrowvane-i18n`;
export const DISCUSSIONS_PAGE = `${SOURCE_REPOSITORY}/discussions`;

/** The feedback e-mail address. */
export const FEEDBACK_EMAIL = "feedback@merrowvane.app";
