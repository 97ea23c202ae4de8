#pragma once
// The template pack: <pack>/<scope>/<category>/<template>/{meta.json,
// preview.webp, content files}.
#include "commands/structures.h"

namespace dalvern::commands::template_cmd {

// template.list_templates (scope, category): content = [{"meta", "name",
// "preview": [bytes]}], sorted by name bytes. Templates without a valid
// meta.json are left out; a missing preview gives [].
CommandResult list_templates(const Json& params);

// template.get_template_content (scope, category, template, content_file):
// content = the UTF-8 text of that file.
CommandResult get_template_content(const Json& params);

}  // namespace dalvern::commands::template_cmd
