// Between the lexer and the parser: the token reader and what it leaves
// behind for the parser.
#pragma once

#include "shell.h"

enum { RT_SKIP_NL = 1, RT_KEYWORD = 2, RT_ALIAS = 4 };

struct lexer_state {
    bool pushed_back;
    int last_token;
    char *word;            // text of the last word token (encoded)
    nodelist *word_backq;  // its command substitutions
    bool word_quoted;      // it contained quoting
    node *redir;           // the node of the last redirection token
};
extern lexer_state lex;

struct heredoc_entry {
    heredoc_entry *next;
    node *redir;   // REDIR_HEREDOC or REDIR_HEREDOC_EXPAND
    char *delim;
    bool strip_tabs;
};
extern heredoc_entry *pending_heredocs;

int read_token(int flags);
static inline void push_back_token() { lex.pushed_back = true; }
[[noreturn]] void syntax_error_unexpected(int token, int expected);
node *parse_list_until_close(bool backquoted); // for $( ) and back-quotes
node *new_node(int kind);

