import { Button, Image, Popover, PopoverContent, PopoverTrigger, Snippet } from "@nextui-org/react";
import { usePassingProps } from "../app/context";
import { call_action, open_link } from "../lib/call";
import { CHAT_GROUP_NUMBER, CONTACT_IMAGES, DISCUSSIONS_PAGE, FEEDBACK_EMAIL } from "../lib/site";
import { SettingRow } from "./SettingRow";

export function DiscussionRow() {
  const { T } = usePassingProps();
  return (
    <SettingRow
      label="Discussion Row"
      title={T("Discuss on Github")}
      summary={T("app.settings.feedback.discuss-on-github-summary")}
      action={
        <Button color="default" variant="solid" size="sm" onPress={() => open_link(DISCUSSIONS_PAGE)}>
          {T("Open Webpage")}
        </Button>
      }
    />
  );
}

/** The mailto link of the feedback address, its subject naming the running version. */
export function feedback_mail_link(current: string): string {
  return `mailto:${FEEDBACK_EMAIL}?subject=Feedback%20for%20Merrowvane%20v${current}`;
}

export function EmailRow() {
  const { T, appVersion } = usePassingProps();
  return (
    <SettingRow
      label="Email Row"
      title={T("app.settings.feedback.email")}
      summary=""
      more={
        <Snippet hideSymbol size="sm">
          {FEEDBACK_EMAIL}
        </Snippet>
      }
      action={
        <Button size="sm" onPress={() => open_link(feedback_mail_link(appVersion.current))}>
          {T("app.settings.feedback.open-email")}
        </Button>
      }
    />
  );
}

function ContactPicture({ label, src }: { label: string; src: string }) {
  return (
    <Popover placement="bottom" showArrow>
      <PopoverTrigger>
        <span className="underline underline-offset-4 cursor-pointer">{label}</span>
      </PopoverTrigger>
      <PopoverContent>
        <Image
          src={src}
          alt={label}
          width={128}
          height={128}
          radius="md"
          draggable={false}
          onContextMenu={(event) => event.preventDefault()}
        />
      </PopoverContent>
    </Popover>
  );
}

/** For Chinese: the chat groups instead of the e-mail address. */
export function ChatGroupRow() {
  return (
    <SettingRow
      label="Chat Group Row"
      title="中文交流群"
      summary="加入中文用户群，即时交流与互助"
      action={
        <div className="flex flex-row items-center gap-3 select-none">
          <ContactPicture label="微信" src={CONTACT_IMAGES.wechat} />
          <ContactPicture label="QQ群" src={CONTACT_IMAGES.qq} />
          {CHAT_GROUP_NUMBER ? (
            <Snippet hideSymbol size="sm" disableTooltip classNames={{ base: "py-0", pre: "py-0", content: "py-0" }}>
              {CHAT_GROUP_NUMBER}
            </Snippet>
          ) : null}
        </div>
      }
    />
  );
}

export function DataDirRow() {
  const { T } = usePassingProps();
  const open_folder = () =>
    call_action("path.locate.app_data_dir", {}).catch((e) => console.error("Failed to locate app data directory:", e));
  return (
    <SettingRow
      label="Data Directory Row"
      title={T("app.settings.dirs.app-data-dir")}
      summary={T("app.settings.dirs.app-data-dir-summary")}
      action={
        <Button className="w-fit" size="sm" onPress={open_folder}>
          {T("Open Folder")}
        </Button>
      }
    />
  );
}
