// The icon of a path item: a folder, or by the file's extension.
import type { ReactNode } from "react";
import {
  BsBook,
  BsFileEarmark,
  BsFileEarmarkBinary,
  BsFileEarmarkCode,
  BsFileEarmarkFont,
  BsFileEarmarkImage,
  BsFileEarmarkMusic,
  BsFileEarmarkPdf,
  BsFileEarmarkPlay,
  BsFileEarmarkRichtext,
  BsFileEarmarkSlides,
  BsFileEarmarkSpreadsheet,
  BsFileEarmarkText,
  BsFileEarmarkWord,
  BsFileEarmarkZip,
  BsFolder,
} from "react-icons/bs";

export type FileIconKind =
  | "folder"
  | "image"
  | "font"
  | "video"
  | "audio"
  | "text"
  | "markup"
  | "data"
  | "word"
  | "presentation"
  | "spreadsheet"
  | "pdf"
  | "ebook"
  | "code"
  | "archive"
  | "file";

// Looked up in this order; the first row that holds the extension wins.
const ROWS: [FileIconKind, string[]][] = [
  ["image", ["jpg", "jpeg", "png", "gif", "bmp", "ico", "svg", "webp", "tiff", "tif", "heic", "heif", "avif"]],
  ["font", ["ttf", "otf", "woff", "woff2", "eot"]],
  ["video", ["mp4", "mov", "webm", "mkv", "avi", "flv"]],
  ["audio", ["mp3", "m4a", "wav", "flac", "ape", "ogg"]],
  ["text", ["txt", "log", "ini", "cfg", "conf", "env"]],
  ["markup", ["markdown", "md", "html", "htm"]],
  ["data", ["json", "xml", "yaml", "yml", "toml"]],
  ["word", ["doc", "docx", "rtx"]],
  ["presentation", ["ppt", "pptx", "key"]],
  ["spreadsheet", ["xls", "xlsx", "numbers", "csv"]],
  ["pdf", ["pdf"]],
  ["ebook", ["mobi", "epub", "azw3"]],
  ["code", ["js", "jsx", "css", "py", "rs", "cpp"]],
  ["archive", ["zip", "rar", "7z", "tar", "gz", "iso", "dmg"]],
];

/** Which icon an item gets: "folder" for a directory, else the row of its extension, else "file". */
export function file_icon_kind(is_dir: boolean, ext: string | null | undefined): FileIconKind {
  if (is_dir) return "folder";
  const lower = (ext ?? "").toLowerCase();
  for (const [kind, exts] of ROWS) if (exts.includes(lower)) return kind;
  return "file";
}

const ICONS: Record<FileIconKind, (size: number) => ReactNode> = {
  folder: (size) => <BsFolder size={size} />,
  image: (size) => <BsFileEarmarkImage size={size} />,
  font: (size) => <BsFileEarmarkFont size={size} />,
  video: (size) => <BsFileEarmarkPlay size={size} />,
  audio: (size) => <BsFileEarmarkMusic size={size} />,
  text: (size) => <BsFileEarmarkText size={size} />,
  markup: (size) => <BsFileEarmarkRichtext size={size} />,
  data: (size) => <BsFileEarmarkBinary size={size} />,
  word: (size) => <BsFileEarmarkWord size={size} />,
  presentation: (size) => <BsFileEarmarkSlides size={size} />,
  spreadsheet: (size) => <BsFileEarmarkSpreadsheet size={size} />,
  pdf: (size) => <BsFileEarmarkPdf size={size} />,
  ebook: (size) => <BsBook size={size} />,
  code: (size) => <BsFileEarmarkCode size={size} />,
  archive: (size) => <BsFileEarmarkZip size={size} />,
  file: (size) => <BsFileEarmark size={size} />,
};

/** The icon element of a path item (see `file_icon_kind`), `size` pixels square. */
export function get_file_icon(is_dir: boolean, ext: string | null | undefined, size = 16): ReactNode {
  return ICONS[file_icon_kind(is_dir, ext)](size);
}
