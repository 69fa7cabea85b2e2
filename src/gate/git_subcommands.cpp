// git's subcommands as the gate knows them, and git's global options. One
// table serves every rule: what a subcommand may do decides whether it
// counts as a writer before a push, whether it may discard work, reach a
// remote or move HEAD, and its options decide where its operands stand.
// Whatever the table does not name may do everything.
#include "gate/git_subcommands.h"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

constexpr unsigned R = kGitOnlyReads;
constexpr unsigned H = kGitWritesRefs;
constexpr unsigned A = kGitWritesAnyRef | kGitWritesRefs;
constexpr unsigned S = kGitWritesState;
constexpr unsigned W = kGitWritesWorkTree;
constexpr unsigned F = kGitWritesFiles;
constexpr unsigned C = kGitRunsCode;
constexpr unsigned N = kGitReachesRemote;
constexpr unsigned M = kGitMovesHead;

// Options of the revision walk and of diff output, which the log family
// shares, as git 2.39 reads them (its revision options are parsed by hand,
// and -h does not list them): those that take a value attached or as the
// next word, and those that take one only attached ("--stat=10"; "--stat
// x" leaves x an operand). "output" writes a file.
#define LOG_VALUED                                                                                                   \
    "after anchored author before color-moved-ws committer date decorate-refs decorate-refs-exclude diff-algorithm " \
    "diff-filter diff-merges dst-prefix encoding exclude find-object glob grep grep-reflog ignore-matching-lines "   \
    "inter-hunk-context line-prefix max-count output output-indicator-context output-indicator-new "                 \
    "output-indicator-old rotate-to since skip skip-to src-prefix stat-count stat-graph-width stat-name-width "      \
    "stat-width until word-diff-regex ws-error-highlight"
// Also used whole by shortlog and stash. Those rows spell out the rest of LOG_FORM by hand so they
// can change the short-letter lists: shortlog makes -n a flag and -w optional, and stash makes -m
// valued and -S a flag.
#define LOG_OPTIONAL                                                                                           \
    "abbrev ancestry-path branches break-rewrites color color-moved color-words decorate dirstat expand-tabs " \
    "find-copies find-renames format ignore-submodules max-parents min-parents notes pretty relative remotes " \
    "show-linear-break show-notes stat submodule tags unified word-diff"
// The diff-output part of LOG_VALUED, without the revision-walk options (after, author, since,
// grep and the like). A diff row therefore does not make "--since x" take x as a value.
#define DIFF_VALUED                                                                                             \
    "anchored color-moved-ws diff-algorithm diff-filter dst-prefix find-object ignore-matching-lines "          \
    "inter-hunk-context line-prefix output output-indicator-context output-indicator-new output-indicator-old " \
    "rotate-to skip-to src-prefix stat-count stat-graph-width stat-name-width stat-width word-diff-regex "      \
    "ws-error-highlight"
// The diff-output part of LOG_OPTIONAL. A row extends it by pasting a literal that starts with a
// space, as format-patch does with " from attach inline thread". Without that space, the first
// added name would fuse with "word-diff" into one word that matches nothing.
#define DIFF_OPTIONAL                                                                                                  \
    "abbrev break-rewrites color color-moved color-words dirstat find-copies find-renames ignore-submodules relative " \
    "stat submodule unified word-diff"

// What the forms of diff and of log read, alike in every option but the
// long ones a subcommand adds (`valued`, `optional`: " name ...").
#define DIFF_FORM(valued, optional)                                                                               \
    .valued_short = "lnGIOS", .valued_long = DIFF_VALUED valued, .optional_short = "BCMUX",                       \
    .optional_long = DIFF_OPTIONAL optional, .flag_short = "abcdefghijkmopqrstuvwxyzADEFHJKLNPQRTVWYZ0123456789", \
    .file_long = "output"
// Unlike DIFF_FORM, "L" moves from the flag letters into valued_short, so "-L 1,5:f" keeps 1,5:f
// as its value rather than leaving it an operand. Only valued_long can be extended: reflog passes
// " expire expire-unreachable", whose leading space keeps "ws-error-highlight" a separate word.
#define LOG_FORM(valued)                                                                               \
    .valued_short = "lnGILOS", .valued_long = LOG_VALUED valued, .optional_short = "BCMUX",            \
    .optional_long = LOG_OPTIONAL, .flag_short = "abcdefghijkmopqrstuvwxyzADEFHJKNPQRTVWYZ0123456789", \
    .file_long = "output"
// blame and its other names; init and init-db.
#define BLAME_FORM                                                                                     \
    .effects = R, .valued_short = "LS", .valued_long = "contents reverse ignore-rev ignore-revs-file", \
    .optional_short = "CM", .optional_long = "abbrev", .flag_short = "bceflnpstw"
// Shared by init and init-db, so both names read their words alike. With "b" valued, "init -b main
// dir" takes main as the value and leaves only dir as an operand.
#define INIT_FORM                                                                                                  \
    .effects = S, .valued_short = "b",                                                                             \
    .valued_long = "template separate-git-dir object-format ref-format initial-branch", .optional_long = "shared", \
    .flag_short = "q"

// FindGitSubcommand scans this array in order and returns the first exact match, so a second row
// with the same name would never be read; row order has no other effect. Rows use designated
// initializers, which C++ requires in the members' declaration order. A field left out takes its
// default from the struct. effects feeds GitEffects, and the option lists feed
// ReadGitSubcommandWords.
const GitSubcommand kTable[] = {
    {.name = "add", .effects = 0, .valued_long = "chmod pathspec-from-file", .flag_short = "efinpuvAN"},
    {.name = "am",
     .effects = H | W,
     .valued_short = "pC",
     .valued_long = "directory exclude include patch-format resolvemsg quoted-cr empty whitespace",
     .optional_short = "S",
     .optional_long = "show-current-patch gpg-sign",
     .flag_short = "cikmqrsu3"},
    {.name = "annotate", BLAME_FORM},
    {.name = "apply",
     .effects = W,
     .valued_short = "pC",
     .valued_long = "exclude include directory whitespace build-fake-ancestor",
     .flag_short = "qvzNR3",
     .file_long = "build-fake-ancestor"},
    {.name = "archive",
     .effects = R | F | N,
     .valued_short = "o",
     .valued_long = "format prefix output remote exec add-file add-virtual-file",
     .flag_short = "lv0123456789",
     .file_long = "output",
     .file_short = "o",
     .code_long = "exec"},
    {.name = "bisect", .effects = H | W | M | C, .valued_long = "term-old term-new term-good term-bad"},
    {.name = "blame", BLAME_FORM},
    {.name = "branch",
     .effects = H,
     .valued_short = "u",
     .valued_long = "set-upstream-to sort format contains no-contains points-at merged no-merged",
     .optional_short = "t",
     .optional_long = "track color abbrev column",
     .flag_short = "acdfilmqrvCDM"},
    {.name = "bugreport",
     .effects = F,
     .valued_short = "os",
     .valued_long = "output-directory suffix",
     .optional_long = "diagnose",
     .file_long = "output-directory",
     .file_short = "o"},
    {.name = "bundle", .effects = F, .valued_long = "version", .flag_short = "q"},
    {.name = "cat-file",
     .effects = R,
     .valued_long = "path",
     .optional_long = "batch batch-check batch-command",
     .flag_short = "epstz"},
    {.name = "check-attr", .effects = R, .valued_long = "source", .flag_short = "az"},
    {.name = "check-ignore", .effects = R, .flag_short = "nqvz"},
    {.name = "check-mailmap", .effects = R, .valued_long = "mailmap-file mailmap-blob"},
    {.name = "check-ref-format", .effects = R},
    {.name = "checkout",
     .effects = W | M | H,
     .valued_short = "bB",
     .valued_long = "orphan conflict pathspec-from-file",
     .optional_short = "t",
     .optional_long = "recurse-submodules track",
     .flag_short = "dflmpq23"},
    {.name = "checkout-index",
     .effects = W | F,
     .valued_long = "prefix stage",
     .flag_short = "afnquz",
     .file_long = "prefix"},
    {.name = "cherry", .effects = R, .optional_long = "abbrev", .flag_short = "v"},
    {.name = "cherry-pick",
     .effects = H | W,
     .valued_short = "mX",
     .valued_long = "mainline strategy strategy-option cleanup",
     .optional_short = "S",
     .optional_long = "gpg-sign",
     .flag_short = "ensx"},
    {.name = "clean", .effects = W, .valued_short = "e", .valued_long = "exclude", .flag_short = "dfinqxX"},
    {.name = "clone",
     .effects = N | S | C,
     .valued_short = "bcjou",
     .valued_long = "origin branch config depth reference reference-if-able separate-git-dir template shallow-since "
                    "shallow-exclude jobs server-option filter bundle-uri upload-pack ref-format",
     .optional_long = "recurse-submodules recursive",
     .flag_short = "lnqsv46",
     .code_long = "upload-pack",
     .code_short = 'u'},
    {.name = "column",
     .effects = R,
     .valued_long = "command raw-mode width indent nl padding",
     .optional_long = "mode"},
    {.name = "commit",
     .effects = H,
     .valued_short = "cmtCF",
     .valued_long = "message file reuse-message reedit-message fixup squash author date template cleanup trailer "
                    "pathspec-from-file",
     .optional_short = "uS",
     .optional_long = "gpg-sign untracked-files",
     .flag_short = "aeinopqsvz"},
    {.name = "commit-graph",
     .effects = 0,
     .valued_long = "object-dir max-commits size-multiple expire-time max-new-filters",
     .optional_long = "split"},
    {.name = "commit-tree", .effects = 0, .valued_short = "mpF", .optional_short = "S", .optional_long = "gpg-sign"},
    {.name = "config",
     .effects = S,
     .valued_short = "ft",
     .valued_long = "file blob type default value comment",
     .flag_short = "elz",
     .file_long = "file",
     .file_short = "f"},
    {.name = "count-objects", .effects = R, .flag_short = "vH"},
    {.name = "credential", .effects = C},
    {.name = "credential-cache", .effects = C, .valued_long = "timeout socket"},
    {.name = "credential-store", .effects = F, .valued_long = "file", .file_long = "file"},
    {.name = "describe",
     .effects = R,
     .valued_long = "candidates match exclude",
     .optional_long = "abbrev dirty broken"},
    {.name = "diagnose",
     .effects = F,
     .valued_short = "os",
     .valued_long = "output-directory suffix mode",
     .file_long = "output-directory",
     .file_short = "o"},
    {.name = "diff", .effects = R | F, DIFF_FORM("", "")},
    {.name = "diff-files", .effects = R | F, DIFF_FORM("", "")},
    {.name = "diff-index", .effects = R | F, DIFF_FORM("", "")},
    {.name = "diff-tree", .effects = R | F, DIFF_FORM("", "")},
    {.name = "difftool",
     .effects = C,
     .valued_short = "ltxGOS",
     .valued_long = "tool extcmd",
     .flag_short = "dgy",
     .code_long = "extcmd",
     .code_short = 'x'},
    {.name = "fast-export",
     .effects = F,
     .valued_long = "export-marks import-marks import-marks-if-exists signed-tags tag-of-filtered-object refspec "
                    "anonymize-map reencode signed-commits progress",
     .flag_long = "anonymize",
     .file_long = "export-marks output"},
    {.name = "fast-import",
     .effects = A | S | F,
     .valued_long =
         "export-marks import-marks import-marks-if-exists cat-blob-fd date-format done max-pack-size "
         "big-file-threshold depth active-branches export-pack-edges rewrite-submodules-from rewrite-submodules-to",
     .file_long = "export-marks export-pack-edges"},
    {.name = "fetch",
     .effects = N | H | C,
     .valued_short = "jo",
     .valued_long = "upload-pack depth deepen shallow-since shallow-exclude refmap server-option jobs negotiation-tip "
                    "submodule-prefix filter",
     .optional_long = "recurse-submodules",
     .flag_short = "afkmnpqtuvP46",
     .code_long = "upload-pack"},
    {.name = "fetch-pack",
     .effects = N | C,
     .valued_long = "upload-pack exec depth shallow-since shallow-exclude",
     .code_long = "upload-pack exec"},
    {.name = "filter-branch",
     .effects = A | W | M | C,
     .valued_short = "d",
     .valued_long = "setup env-filter tree-filter index-filter parent-filter msg-filter commit-filter tag-name-filter "
                    "subdirectory-filter original state-branch",
     .code_long = "setup env-filter tree-filter index-filter parent-filter msg-filter commit-filter tag-name-filter"},
    {.name = "fmt-merge-msg",
     .effects = R,
     .valued_short = "mF",
     .valued_long = "message file into-name",
     .optional_long = "log"},
    {.name = "for-each-ref",
     .effects = R,
     .valued_long = "format sort count points-at merged no-merged contains no-contains exclude",
     .optional_long = "color",
     .flag_short = "ps"},
    {.name = "format-patch",
     .effects = F,
     .valued_short = "lovGIOS",
     .valued_long = DIFF_VALUED
     " output-directory start-number subject-prefix suffix in-reply-to to cc signature signature-file base interdiff "
     "range-diff creation-factor description-file cover-from-description add-header filename-max-length reroll-count",
     .optional_short = "BCMUX",
     .optional_long = DIFF_OPTIONAL " from attach inline thread",
     .flag_short = "abcdefghijkmnpqrstuwxyzADEFHJKLNPQRTVWYZ0123456789",
     .file_long = "output-directory output",
     .file_short = "o"},
    {.name = "fsck", .effects = S, .flag_short = "v"},
    {.name = "gc", .effects = 0, .optional_long = "prune", .flag_short = "q"},
    {.name = "get-tar-commit-id", .effects = R},
    {.name = "grep",
     .effects = R | C,
     .valued_short = "efmABC",
     .valued_long = "max-depth threads context after-context before-context max-count",
     .optional_short = "O",
     .optional_long = "color open-files-in-pager",
     .flag_short = "achilnopqrvwzEFGHILPW0123456789",
     .code_long = "open-files-in-pager",
     .code_short = 'O',
     .code_optional = true},
    {.name = "hash-object", .effects = 0, .valued_short = "t", .valued_long = "path", .flag_short = "w"},
    {.name = "help", .effects = R, .flag_short = "acgimvw"},
    {.name = "hook", .effects = C},
    {.name = "http-fetch", .effects = N, .valued_long = "index-pack-args"},
    {.name = "http-push", .effects = N},
    {.name = "index-pack", .effects = F, .valued_short = "o", .valued_long = "keep", .file_short = "o"},
    {.name = "init", INIT_FORM},
    {.name = "init-db", INIT_FORM},
    {.name = "interpret-trailers", .effects = F, .valued_long = "trailer where if-exists if-missing"},
    {.name = "log", .effects = R | F, LOG_FORM("")},
    {.name = "ls-files",
     .effects = R,
     .valued_short = "xX",
     .valued_long = "exclude exclude-from exclude-per-directory format with-tree",
     .optional_long = "abbrev",
     .flag_short = "cdfikmostuvz"},
    {.name = "ls-remote",
     .effects = R | N | C,
     .valued_short = "o",
     .valued_long = "upload-pack exec server-option sort",
     .flag_short = "hqt",
     .code_long = "upload-pack exec"},
    {.name = "ls-tree", .effects = R, .valued_long = "format", .optional_long = "abbrev", .flag_short = "dlrtz"},
    {.name = "mailinfo", .effects = F, .valued_long = "quoted-cr encoding", .flag_short = "bkmnu"},
    {.name = "mailsplit", .effects = F, .valued_short = "o", .file_short = "o"},
    {.name = "maintenance", .effects = N | C, .valued_long = "task schedule scheduler config-file", .flag_short = "f"},
    {.name = "merge",
     .effects = H | W,
     .valued_short = "msFX",
     .valued_long = "message file strategy strategy-option cleanup into-name",
     .optional_short = "S",
     .optional_long = "log gpg-sign",
     .flag_short = "enqv"},
    {.name = "merge-base", .effects = R, .flag_short = "a"},
    {.name = "merge-file",
     .effects = W | F,
     .valued_short = "L",
     .valued_long = "marker-size diff-algorithm object-id",
     .flag_short = "pq"},
    {.name = "merge-index", .effects = W | C},
    {.name = "merge-tree",
     .effects = 0,
     .valued_short = "X",
     .valued_long = "merge-base strategy-option",
     .flag_short = "z"},
    {.name = "mergetool", .effects = W | C, .valued_short = "t", .valued_long = "tool"},
    {.name = "mktag", .effects = 0},
    {.name = "mktree", .effects = 0, .flag_short = "z"},
    {.name = "multi-pack-index", .effects = 0, .valued_long = "object-dir batch-size preferred-pack refs-snapshot"},
    {.name = "mv", .effects = W, .flag_short = "fknv"},
    {.name = "name-rev", .effects = R, .valued_long = "refs exclude"},
    {.name = "notes",
     .effects = H,
     .valued_short = "cmsCF",
     .valued_long = "ref message file reuse-message reedit-message strategy for-rewrite",
     .flag_short = "fnqv"},
    {.name = "pack-objects",
     .effects = F,
     .valued_long = "window depth window-memory max-pack-size threads filter compression index-version keep-pack "
                    "missing uri-protocol",
     .optional_long = "unpack-unreachable cruft-expiration",
     .flag_short = "q"},
    {.name = "pack-redundant", .effects = R},
    {.name = "pack-refs", .effects = 0, .valued_long = "include exclude"},
    {.name = "patch-id", .effects = R},
    {.name = "prune", .effects = 0, .valued_long = "expire", .flag_short = "nv"},
    {.name = "prune-packed", .effects = 0, .flag_short = "nq"},
    {.name = "pull",
     .effects = N | H | W | M | C,
     .valued_short = "osX",
     .valued_long = "strategy strategy-option upload-pack depth deepen shallow-since shallow-exclude refmap "
                    "server-option negotiation-tip filter cleanup",
     .optional_short = "jrS",
     .optional_long = "recurse-submodules rebase log signoff gpg-sign jobs",
     .flag_short = "afknpqtv46",
     .code_long = "upload-pack"},
    {.name = "push",
     .effects = N | C,
     .valued_short = "o",
     .valued_long = "repo receive-pack exec recurse-submodules push-option",
     .optional_long = "force-with-lease signed",
     .flag_short = "dfnquv46",
     .code_long = "receive-pack exec"},
    {.name = "range-diff", .effects = R | F, DIFF_FORM(" creation-factor", " notes dirstat-by-file")},
    {.name = "read-tree",
     .effects = W | F,
     .valued_long = "prefix index-output exclude-per-directory",
     .optional_long = "recurse-submodules",
     .flag_short = "imnquv",
     .file_long = "index-output"},
    {.name = "rebase",
     .effects = H | W | M | C,
     .valued_short = "sxCX",
     .valued_long = "onto strategy strategy-option exec empty whitespace",
     .optional_short = "rS",
     .optional_long = "gpg-sign rebase-merges",
     .flag_short = "fimnqv",
     .code_long = "exec",
     .code_short = 'x'},
    {.name = "receive-pack", .effects = A | S, .flag_short = "q"},
    {.name = "reflog", .effects = A | S | F, LOG_FORM(" expire expire-unreachable")},
    {.name = "remote",
     .effects = S | N,
     .valued_short = "mt",
     .valued_long = "master track",
     .optional_long = "mirror",
     .flag_short = "adfnpv"},
    {.name = "repack",
     .effects = 0,
     .valued_short = "g",
     .valued_long = "window depth window-memory max-pack-size threads filter filter-to expire-to cruft-expiration "
                    "geometric keep-pack unpack-unreachable",
     .flag_short = "abdfiklmnqAF",
     .flag_long = "cruft"},
    {.name = "replace", .effects = A, .valued_long = "format", .flag_short = "defgl"},
    {.name = "request-pull", .effects = R | N, .flag_short = "p"},
    {.name = "rerere", .effects = 0},
    {.name = "reset",
     .effects = H | W,
     .valued_long = "pathspec-from-file",
     .optional_long = "recurse-submodules",
     .flag_short = "pqN"},
    {.name = "restore",
     .effects = W,
     .valued_short = "s",
     .valued_long = "source conflict pathspec-from-file",
     .optional_long = "recurse-submodules",
     .flag_short = "mpqSW23"},
    {.name = "rev-list", .effects = R | F, LOG_FORM("")},
    {.name = "rev-parse", .effects = R, .valued_long = "default prefix since after until before", .flag_short = "q"},
    {.name = "revert",
     .effects = H | W,
     .valued_short = "mX",
     .valued_long = "mainline strategy strategy-option cleanup",
     .optional_short = "S",
     .optional_long = "gpg-sign",
     .flag_short = "ens"},
    {.name = "rm", .effects = W, .valued_long = "pathspec-from-file", .flag_short = "fnqr"},
    {.name = "send-email",
     .effects = N | C | F,
     .valued_long = "to cc bcc from subject in-reply-to smtp-server smtp-server-port smtp-user smtp-encryption to-cmd "
                    "cc-cmd header-cmd sendmail-cmd identity confirm suppress-cc",
     .code_long = "to-cmd cc-cmd header-cmd sendmail-cmd"},
    {.name = "send-pack",
     .effects = N | C,
     .valued_long = "receive-pack exec remote push-option",
     .optional_long = "signed force-with-lease",
     .flag_short = "fnqv",
     .code_long = "receive-pack exec"},
    {.name = "shortlog",
     .effects = R | F,
     .valued_short = "lGILOS",
     .valued_long = LOG_VALUED " group",
     .optional_short = "wBCMUX",
     .optional_long = LOG_OPTIONAL,
     .flag_short = "abcdefghijkmnopqrstuvxyzADEFHJKNPQRTVWYZ0123456789",
     .flag_long = "committer",
     .file_long = "output"},
    {.name = "show", .effects = R | F, LOG_FORM("")},
    {.name = "show-branch",
     .effects = R,
     .optional_short = "g",
     .optional_long = "color more reflog",
     .flag_short = "ar"},
    {.name = "show-index", .effects = R, .valued_long = "object-format"},
    {.name = "show-ref",
     .effects = R,
     .optional_short = "s",
     .optional_long = "hash abbrev exclude-existing",
     .flag_short = "dq"},
    {.name = "sparse-checkout", .effects = W},
    {.name = "stage", .effects = 0, .valued_long = "chmod pathspec-from-file", .flag_short = "efinpuvAN"},
    {.name = "stash",
     .effects = H | W | F,
     .valued_short = "lmnGILO",
     .valued_long = LOG_VALUED " message pathspec-from-file",
     .optional_short = "BCMUX",
     .optional_long = LOG_OPTIONAL,
     .flag_short = "abcdefghijkopqrstuvwxyzADEFHJKNPQRSTVWYZ0123456789",
     .file_long = "output"},
    {.name = "status",
     .effects = R,
     .optional_short = "uM",
     .optional_long = "porcelain untracked-files ignored ignore-submodules column find-renames",
     .flag_short = "bsvz"},
    {.name = "stripspace", .effects = R, .flag_short = "cs"},
    {.name = "submodule",
     .effects = S | N | W | C,
     .valued_short = "bj",
     .valued_long = "reference depth name branch jobs filter",
     .flag_short = "qfN"},
    {.name = "switch",
     .effects = W | M | H,
     .valued_short = "cC",
     .valued_long = "create force-create orphan conflict",
     .optional_short = "t",
     .optional_long = "recurse-submodules track",
     .flag_short = "dfmq",
     .flag_long = "force"},
    {.name = "symbolic-ref", .effects = M | A, .valued_short = "m", .flag_short = "dq"},
    {.name = "tag",
     .effects = H,
     .valued_short = "muF",
     .valued_long = "message file local-user cleanup sort format contains no-contains points-at merged no-merged",
     .optional_short = "n",
     .optional_long = "column color",
     .flag_short = "adefilsv"},
    {.name = "unpack-file", .effects = F},
    {.name = "unpack-objects", .effects = 0, .valued_long = "max-input-size"},
    {.name = "update-index", .effects = 0, .valued_long = "chmod cacheinfo index-version", .flag_short = "gqz"},
    {.name = "update-ref", .effects = A, .valued_short = "m", .flag_short = "dz"},
    {.name = "update-server-info", .effects = 0, .flag_short = "f"},
    {.name = "upload-archive", .effects = R},
    {.name = "upload-pack", .effects = R, .valued_long = "timeout"},
    {.name = "var", .effects = R},
    {.name = "verify-commit", .effects = R, .flag_short = "v"},
    {.name = "verify-pack", .effects = R, .valued_long = "object-format", .flag_short = "sv"},
    {.name = "verify-tag", .effects = R, .valued_long = "format", .flag_short = "v"},
    {.name = "version", .effects = R},
    {.name = "whatchanged", .effects = R | F, LOG_FORM("")},
    {.name = "worktree",
     .effects = W | S | H,
     .valued_short = "bB",
     .valued_long = "reason expire",
     .flag_short = "dfnqvz"},
    {.name = "write-tree", .effects = 0, .valued_long = "prefix"},
    // Helpers and scripts git ships: an alias of their name is never run.
    {.name = "bisect--helper", .effects = kGitMayDoEverything},
    {.name = "checkout--worker", .effects = W, .valued_long = "prefix"},
    {.name = "credential-cache--daemon", .effects = C},
    {.name = "env--helper", .effects = R, .valued_long = "type default"},
    {.name = "fsck-objects", .effects = S, .flag_short = "v"},
    {.name = "fsmonitor--daemon", .effects = C},
    {.name = "instaweb",
     .effects = C,
     .valued_short = "bdmp",
     .valued_long = "browser httpd module-path port",
     .flag_short = "l"},
    {.name = "merge-one-file", .effects = W},
    {.name = "merge-ours", .effects = H | W},
    {.name = "merge-recursive", .effects = W},
    {.name = "merge-recursive-ours", .effects = W},
    {.name = "merge-recursive-theirs", .effects = W},
    {.name = "merge-subtree", .effects = W},
    {.name = "pickaxe", BLAME_FORM},
    {.name = "quiltimport", .effects = H | W, .valued_long = "author patches series", .flag_short = "n"},
    {.name = "remote-ext", .effects = N | C},
    {.name = "remote-fd", .effects = N},
    {.name = "submodule--helper", .effects = kGitMayDoEverything},
    {.name = "subtree",
     .effects = kGitMayDoEverything,
     .valued_short = "bmP",
     .valued_long = "annotate branch message onto prefix",
     .flag_short = "dhq"},
    {.name = "upload-archive--writer", .effects = R},
    {.name = "web--browse", .effects = C},
};

#undef LOG_VALUED
#undef LOG_OPTIONAL
#undef DIFF_VALUED
#undef DIFF_OPTIONAL
#undef DIFF_FORM
#undef LOG_FORM
#undef BLAME_FORM
#undef INIT_FORM

// Whether the shell may split what a word expands to: an expansion
// outside double quotes.
bool expands_unquoted(const std::string& raw) {
    // quote holds the quote character that is open, or 0 outside quotes. The loop follows shell
    // quoting just far enough to tell which $ and backquotes stand bare.
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A backslash outside single quotes hides the next character, so \$HOME is stepped over
        // and gives false. Inside single quotes the backslash is literal and this branch is not
        // taken.
        if (c == '\\' && quote != '\'') {
            ++i;
        } else if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (quote == 0 && (c == '$' || c == '`')) {
            return true;
        }
    }
    // A quote still open at the end raises nothing here: the answer rests only on the characters
    // already seen.
    return false;
}

// The literal text a word that the shell cannot split starts with, up to
// its first expansion: "v" for "v$v", "HEAD:feature/" for
// HEAD:"feature/$(date)"; empty where it may split or expand to names.
std::string literal_start(const ShellWord& word) {
    // A word that brace or ANSI-C quoting, a glob or a bare expansion may turn into other or
    // several words gets the empty start. The readers below take an empty start as no sign that
    // the word is an operand or a subcommand.
    if (word.brace || word.ansi_c || word.glob_at != std::string::npos || expands_unquoted(word.raw)) return "";
    std::string out;
    // done turns true at the first expansion. The scan goes on so that quote state stays right,
    // but it appends nothing more.
    bool done = false;
    char quote = 0;
    const std::string& raw = word.raw;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Inside single quotes every character, backslash included, is literal until the closing
        // quote.
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else if (!done) {
                out += c;
            }
            continue;
        }
        // Outside quotes, a backslash is dropped and the next character kept, so a\$b gives a$b
        // with done still false. A trailing backslash with nothing after it falls through and is
        // kept as itself.
        if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[++i];
            if (quote == '"' && std::string("$`\"\\\n").find(next) == std::string::npos && !done) out += '\\';
            if (!done) out += next;
            continue;
        }
        if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (c == '$' || c == '`') {
            // Only an expansion inside double quotes reaches this, since bare ones returned early.
            // For "ab$x" the start is ab.
            done = true;
        } else if (quote == 0 && out.empty() && !done && c == '~') {
            return "";
        } else if (!done) {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Builds the GitWord for a shell word whose final text is not known. text stays nullopt, may_split
// marks brace words and bare expansions, and only a word that cannot split gets a literal start
// for the readers to inspect.
GitWord GitUnreadWord(const ShellWord& word) {
    GitWord out{std::nullopt, word.brace || expands_unquoted(word.raw), "", ""};
    if (!out.may_split) out.literal_start = literal_start(word);
    const size_t eq = word.text.find('=');
    // option is the "--name" before "=" when that "=" comes before the first $ or backquote in
    // word.text: --git-dir=$D gives --git-dir. With no "=", eq is npos and never smaller, so
    // "--$x" gets no option.
    if (!word.brace && word.text.rfind("--", 0) == 0 && eq < word.text.find_first_of("$`")) {
        out.option = word.text.substr(0, eq);
    }
    return out;
}

// kTable has static storage, so the span stays valid for the program's whole run.
std::span<const GitSubcommand> GitSubcommandTable() {
    return kTable;
}

// Whole-word membership in a space-separated list. Both sides are padded with spaces, so
// listed("get list", "list") is true, while "lis" and "get list" are false. An empty name never
// matches.
bool listed(const char* list, const std::string& name) {
    return !name.empty() && name.find(' ') == std::string::npos &&
           (std::string(" ") + list + " ").find(" " + name + " ") != std::string::npos;
}

// rfind from position 0 can only match at index 0, so the rest of text is never searched.
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Exact, case-sensitive linear search. An alias or a program name the table lacks gives nullptr.
const GitSubcommand* FindGitSubcommand(const std::string& name) {
    for (const GitSubcommand& sub : kTable) {
        if (name == sub.name) return &sub;
    }
    return nullptr;
}

// A name the table lacks gets kGitMayDoEverything rather than 0, because 0 is itself a value rows
// carry (add, gc, repack).
unsigned GitEffects(const std::string& name) {
    const GitSubcommand* sub = FindGitSubcommand(name);
    return sub ? sub->effects : kGitMayDoEverything;
}

// Whether given is the start of some word in names, the test for a long-option abbreviation.
// GitLongMayBe("set-up", "set-upstream") is true, "upstream" is false because the match must begin
// a word, and a full name counts as its own start. It does not ask that only one name match.
bool GitLongMayBe(const std::string& given, const std::string& names) {
    return !given.empty() && given.find(' ') == std::string::npos &&
           (" " + names).find(" " + given) != std::string::npos;
}

// Reads a subcommand's words against its row. options are recorded in order, each with the index
// of the word it came from, and operands as indexes into words. unknown is set where a
// shell-controlled word or an unlisted letter leaves the split uncertain, and reading then
// continues.
GitSubcommandWords ReadGitSubcommandWords(const GitSubcommand* sub, const std::vector<GitWord>& words) {
    // A null sub is read against a default-constructed row, so words of a name the table lacks
    // still pass through the same loop.
    static const GitSubcommand kUnknown;
    const GitSubcommand& row = sub ? *sub : kUnknown;
    GitSubcommandWords out;
    bool operands_only = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const GitWord& w = words[i];
        // A word with no known text: after -- it is an operand and nothing else needs deciding.
        if (!w.text) {
            if (operands_only) {
                out.operands.push_back(i);
                continue;
            }
            // "--output=$F": that option, its value only the shell knows.
            if (starts_with(w.option, "--")) {
                GitOptionUse use;
                use.name = w.option.substr(2);
                use.is_long = true;
                use.valued = true;
                use.word = i;
                out.options.push_back(use);
                continue;
            }
            // An operand that cannot split and starts with a letter is no option.
            if (!w.may_split && !w.literal_start.empty() && w.literal_start[0] != '-') {
                out.operands.push_back(i);
                continue;
            }
            // Anything else may be one option, several words or an operand. It is counted as an
            // operand, and unknown tells the caller not to trust the split.
            out.unknown = true;
            out.operands.push_back(i);
            continue;
        }
        const std::string& t = *w.text;
        // A lone "-" is an operand, as is every word after -- or --end-of-options.
        if (operands_only || t.size() < 2 || t[0] != '-') {
            out.operands.push_back(i);
            continue;
        }
        // Both markers end option reading and are recorded neither as options nor as operands.
        if (t == "--" || t == "--end-of-options") {
            operands_only = true;
            continue;
        }
        // The value taken as the next word.
        const auto next = [&](GitOptionUse& use) {
            use.valued = true;
            if (i + 1 < words.size()) {
                const GitWord& v = words[++i];
                use.value = v.text;
                if (!v.text && v.may_split) out.unknown = true;
            }
        };
        if (t[1] == '-') {
            const auto eq = t.find('=');
            GitOptionUse use;
            // For "--output=x", eq is 8, so the name is t.substr(2, 6), "output", and the value is
            // x. "--output=" gives an empty value, not nullopt.
            use.name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            use.is_long = true;
            use.word = i;
            if (eq != std::string::npos) {
                use.valued = true;
                use.value = t.substr(eq + 1);
            } else if (listed(row.optional_long, use.name) || listed(row.flag_long, use.name)) {
                // Exactly an option that takes no next word, though it may
                // start a valued one, or a shared list names it valued.
            } else if (listed(row.valued_long, use.name)) {
                next(use);
            } else {
                // An abbreviation (parse-options takes a unique prefix;
                // "--no-" of an option that is not itself named so takes
                // nothing). One that may start options of both kinds git
                // refuses or reads in a way this reading cannot tell.
                const bool valued = GitLongMayBe(use.name, row.valued_long);
                const bool not_valued =
                    GitLongMayBe(use.name, row.optional_long) || GitLongMayBe(use.name, row.flag_long);
                // With fetch's row, "--re" may start refmap (valued) and recurse-submodules
                // (optional), so the read is unknown. "--no-tags" starts no listed name and is
                // recorded as an option with no value that takes no next word.
                if (valued && not_valued) {
                    out.unknown = true;
                } else if (valued) {
                    next(use);
                }
            }
            // Every long option is recorded, known or not, so GitOptionValues can still match an
            // abbreviation of it.
            out.options.push_back(use);
            continue;
        }
        // A cluster of short options: letters that take nothing, until one
        // that takes a value (the rest of the word, or the next word), or
        // takes one only attached (the rest of the word, if any).
        for (size_t k = 1; k < t.size(); ++k) {
            const char c = t[k];
            GitOptionUse use;
            use.name = std::string(1, c);
            use.word = i;
            // code_short is the letter whose value is code to run. It reads as valued unless
            // code_optional is set, in which case only an attached value counts, as with grep's
            // -O.
            const bool code = row.code_short != 0 && c == row.code_short;
            // With clone's row, "-qb main" records q as a flag, then b finds nothing left in the
            // word and takes main as the next word. "-bmain" gives b the value main directly.
            if (std::strchr(row.valued_short, c) != nullptr || (code && !row.code_optional)) {
                if (k + 1 < t.size()) {
                    use.valued = true;
                    use.value = t.substr(k + 1);
                } else {
                    next(use);
                }
                out.options.push_back(use);
                break;
            }
            // An attached value only: with branch's row, "-tfoo" gives t the value foo, while "-t
            // origin" leaves origin an operand.
            if (std::strchr(row.optional_short, c) != nullptr || code) {
                if (k + 1 < t.size()) {
                    use.valued = true;
                    use.value = t.substr(k + 1);
                }
                out.options.push_back(use);
                break;
            }
            // A listed flag letter lets the cluster go on, so "-fq" records f and then q.
            out.options.push_back(use);
            // A letter the row does not list may take the rest of the word,
            // or the next one: what follows is unknown.
            if (std::strchr(row.flag_short, c) == nullptr) {
                out.unknown = true;
                break;
            }
        }
    }
    return out;
}

// Collects the values given to one option. longs matches full names and abbreviations through
// GitLongMayBe, and shorts matches single letters. Results come in word order.
std::vector<std::optional<std::string>> GitOptionValues(const GitSubcommandWords& read, const char* longs,
                                                        const char* shorts) {
    std::vector<std::optional<std::string>> out;
    for (const GitOptionUse& use : read.options) {
        const bool named = use.is_long ? GitLongMayBe(use.name, longs)
                                       : (use.name.size() == 1 && std::strchr(shorts, use.name[0]) != nullptr);
        if (!named) continue;
        // A flag, or a valued option whose value is unknown or missing, yields nullopt. Presence
        // therefore shows in the vector's size, and a known value in has_value.
        out.push_back(use.valued ? use.value : std::nullopt);
    }
    // A word in option position only the shell knows may be any of them.
    if (read.unknown && (*longs != '\0' || *shorts != '\0')) out.emplace_back(std::nullopt);
    return out;
}

// Reads git's own options before the subcommand and stops at the first word that does not start
// with "-"; command is where reading stopped. ends marks an option after which git runs no
// subcommand or fails for want of a value. unknown marks a word this reading cannot place.
GitGlobalOptions ReadGitGlobalOptions(const std::vector<GitWord>& words) {
    using Kind = GitGlobalOption::Kind;
    // The options that take a value: as the next word, or also after "=".
    static const struct {
        // attachable says whether "--name=value" is accepted. A name that is not attachable
        // matches only as the whole word and takes the next word.
        const char* name;
        Kind kind;
        bool attachable;
    } kValued[] = {{"-C", Kind::Directory, false},
                   {"-c", Kind::Config, false},
                   {"--config-env", Kind::ConfigEnv, true},
                   {"--git-dir", Kind::GitDir, true},
                   {"--work-tree", Kind::WorkTree, true},
                   {"--namespace", Kind::Namespace, true},
                   {"--super-prefix", Kind::MovesRepository, true},
                   {"--attr-source", Kind::MovesRepository, true},
                   {"--shallow-file", Kind::MovesRepository, false}};
    // Exact lookup in kValued, giving nullptr when the name is none of them.
    const auto valued_global = [&](const std::string& name) {
        const auto found =
            std::find_if(std::begin(kValued), std::end(kValued), [&](const auto& v) { return name == v.name; });
        return found == std::end(kValued) ? nullptr : &*found;
    };
    GitGlobalOptions out;
    size_t at = 0;
    for (; at < words.size(); ++at) {
        const GitWord& w = words[at];
        // Each option starts as Plain with no value, and the branches below set its kind and
        // value.
        GitGlobalOption option{Kind::Plain, std::nullopt, false, at};
        if (!w.text) {
            // Only a value the shell gives, to an option named before it.
            if (w.may_split) {
                out.unknown = true;
                break;
            }
            option.value_unknown = true;
            const auto* valued = valued_global(w.option);
            // GitUnreadWord sets option only for a word that begins "--name=", so only attachable
            // long options can match here. --shallow-file="$f" finds a name that is not
            // attachable, and its literal start begins with "-", so it ends up unknown.
            if (valued && valued->attachable) {
                option.kind = valued->kind;
            } else if (w.option == "--exec-path") {
                option.kind = Kind::ExecPath;
            } else if (!w.literal_start.empty() && w.literal_start[0] != '-') {
                // The subcommand itself, part of it only the shell knows.
                break;
            } else {
                out.unknown = true;
                break;
            }
            out.options.push_back(option);
            continue;
        }
        const std::string& t = *w.text;
        // An empty word also stops the reading and is taken as the subcommand's place.
        if (t.empty() || t[0] != '-') break;
        const auto eq = t.find('=');
        const std::string name = t.substr(0, eq);
        // The value: attached after "=" where git takes it so, else the next word.
        const auto take = [&](bool attachable) {
            if (attachable && eq != std::string::npos) {
                option.value = t.substr(eq + 1);
                return true;
            }
            if (at + 1 >= words.size()) {
                out.ends = true;  // git stops: the value is missing
                return false;
            }
            const GitWord& next = words[++at];
            option.value = next.text;
            option.value_unknown = !next.text;
            if (!next.text && next.may_split) {
                // What follows is the subcommand, unless the value splits.
                out.unknown = true;
                // at steps past the value word, so command points at the word after it.
                ++at;
                return false;
            }
            return true;
        };
        bool taken = true;
        const auto* valued = valued_global(name);
        // "-C dir" matches exactly and takes dir. "-Cdir" and "-c=x" are not taken as -C or -c:
        // "-Cdir" matches no entry, "-c=x" is refused because -c is not attachable, and both end
        // as unknown. "--git-dir=x" and "--git-dir x" both take x.
        if (valued && (valued->attachable || t == name)) {
            option.kind = valued->kind;
            taken = take(valued->attachable);
        } else if (t == "--bare") {
            option.kind = Kind::Bare;
        } else if (starts_with(t, "--exec-path=")) {
            option.kind = Kind::ExecPath;
            // "--exec-path=" is twelve characters long, so the value is everything after it. A
            // bare --exec-path only prints a path and is in the ending list below.
            option.value = t.substr(12);
        } else if (t == "--no-replace-objects") {
            option.kind = Kind::NoReplace;
        } else if (t == "-p" || t == "--paginate" || t == "-P" || t == "--no-pager" || t == "--literal-pathspecs" ||
                   t == "--glob-pathspecs" || t == "--noglob-pathspecs" || t == "--icase-pathspecs" ||
                   t == "--no-optional-locks" || t == "--no-lazy-fetch" || t == "--no-advice") {
            option.kind = Kind::Plain;
        } else if (t == "--exec-path" || t == "--html-path" || t == "--man-path" || t == "--info-path" ||
                   t == "--version" || t == "--help" || t == "-h" || t == "-v" || name == "--list-cmds") {
            // These make git print something and exit without a subcommand. --list-cmds is matched
            // by name before any "=", so --list-cmds=main ends too.
            out.ends = true;
        } else {
            // git refuses an option it does not know; a newer git may know it.
            out.unknown = true;
        }
        // An option that is unknown, ends git or lacks its value is never added to options.
        if (out.unknown || out.ends || !taken) break;
        out.options.push_back(option);
    }
    // min keeps command within words.size(). When reading stopped on an unknown or ending option,
    // command is that option's own index, not a subcommand's.
    out.command = std::min(at, words.size());
    return out;
}

// Trims spaces, tabs and newlines, then accepts only a whole command from the list. " cat\n"
// passes, while "cat -n" fails because listed refuses a name with a space, and "vim" fails because
// it is not listed. An empty or blank editor gives false.
bool GitEditorWritesNothing(const std::string& editor) {
    size_t start = editor.find_first_not_of(" \t\n");
    if (start == std::string::npos) return false;
    size_t end = editor.find_last_not_of(" \t\n");
    return listed("true : cat /bin/true /usr/bin/true /bin/cat /usr/bin/cat", editor.substr(start, end - start + 1));
}

}  // namespace orvex
