// Addresses the UI opens or recognises. They are settings of the UI build,
// kept in one place, all under the project's own domain.

/** The project's website: its host, and its root address (the download pages hang below it by language). */
export const WEBSITE_HOST = "merrowvane.app";
export const WEBSITE_ROOT = `https://${WEBSITE_HOST}/`;

/** The code-hosting site where the program's and the translations' sources live. */
export const CODE_HOSTING_HOST = "code.merrowvane.app";
export const SOURCE_REPOSITORY = `https://${CODE_HOSTING_HOST}/merrowvane/merrowvane`;
export const TRANSLATIONS_REPOSITORY = `https://${CODE_HOSTING_HOST}/merrowvane/merrowvane-i18n`;
export const DISCUSSIONS_PAGE = `${SOURCE_REPOSITORY}/discussions`;

/** The feedback e-mail address. */
export const FEEDBACK_EMAIL = "feedback@merrowvane.app";

/** The release server (the back end's default); the contact pictures of the chat groups live there. */
export const RELEASE_SERVER = "https://releases.merrowvane.app";
export const CONTACT_IMAGES = {
  wechat: `${RELEASE_SERVER}/contact/wechat.png`,
  qq: `${RELEASE_SERVER}/contact/qq.png`,
};

/** The number of the Chinese users' chat group; a build without a group leaves it empty and shows none. */
export const CHAT_GROUP_NUMBER = "";
