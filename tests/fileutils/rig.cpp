/*
 * Prepares shell scripts for the sandbox and takes their output apart. A caller builds a script,
 * passing awkward words through shell_quote, and run_fileutils_script puts the link setup in
 * front, so $Z is set before the first command. Output printed under "== " headings can then go
 * through split_blocks.
 */
#include "rig.h"

sandbox_options fileutils_sandbox()
{
    sandbox_options o;
    o.fresh_root = true;
    o.cwd = "/tmp";
    o.timeout_seconds = 60;
    return o;
}

std::string applet_links()
{
    // With set -u, an unset variable ends the script instead of expanding to nothing.
    return "set -u\nZ=/tmp/bin\nmkdir -p $Z\n"
           "for a in cat chmod chown cp date echo ln ls mkdir mknod mv rm sleep test '[' '[['; do ln -s " +
           zarvex_path() + " \"$Z/$a\"; done\n";
}

sandbox_result run_fileutils_script(const std::string &script, sandbox_options options)
{
    return run_script_in_sandbox(options, applet_links() + script);
}

const char describe_function[] = R"sh(
describe() {
    ( cd "$1" || exit
      fmt='%p %y %m %U:%G %n %l %s'
      times=$fmt
      [ "${TIMES:-0}" = 1 ] && times="$fmt %T@"
      { find . -mindepth 1 ! -type l -printf "$times\n"; find . -mindepth 1 -type l -printf "$fmt\n"; } |
          LC_ALL=C sort
      find . -type f -print0 | LC_ALL=C sort -z | xargs -0r md5sum )
}
)sh";

std::vector<std::pair<std::string, std::string>> split_blocks(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> blocks;
    // A heading counts only at the start of a line; text before the first one is dropped.
    size_t pos = text.rfind("== ", 0) == 0 ? 0 : text.find("\n== ");
    if (pos != 0 && pos != std::string::npos)
        pos++;
    while (pos != std::string::npos) {
        size_t name_end = text.find('\n', pos);
        if (name_end == std::string::npos)
            break;
        size_t next = text.find("\n== ", name_end);
        size_t body_end = next == std::string::npos ? text.size() : next + 1;
        blocks.emplace_back(text.substr(pos + 3, name_end - pos - 3),
                            text.substr(name_end + 1, body_end - name_end - 1));
        pos = next == std::string::npos ? next : next + 1;
    }
    return blocks;
}

std::string shell_quote(const std::string &text)
{
    std::string q = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}
