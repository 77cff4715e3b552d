# tidy-roff.awk -- settles scdoc's roff output into the form mandoc -T lint accepts silently: no
# paragraph break right after a heading or before one (or at the end), a paragraph break after the
# end of an indented block rather than inside it, text lines of at most 80 bytes, and the page
# title in capitals.
function flush_paragraph() {
    if (pendingParagraph && !afterHeading) {
        print ".P"
    }
    pendingParagraph = 0
    afterHeading = 0
}

# Fill mode joins lines with a space, so a long text line may be broken at any space that is not
# followed by a control character ('.' or "'") at the start of the new line.
function print_text(line,    cut, at) {
    while (length(line) > 80) {
        cut = 0
        for (at = 80; at > 1; at--) {
            if (substr(line, at, 1) == " " && substr(line, at + 1, 1) !~ /[.' ]/ &&
                substr(line, at - 1, 1) != " ") {
                cut = at
                break
            }
        }
        if (cut == 0) {
            break
        }
        print substr(line, 1, cut - 1)
        line = substr(line, cut + 1)
    }
    print line
}

/^\.P$/ {
    pendingParagraph = 1
    next
}
/^\.(SH|SS)( |$)/ {
    pendingParagraph = 0
    afterHeading = 1
    print
    next
}
/^\.TH / {
    $2 = toupper($2)
    afterHeading = 1
    print
    next
}
/^\.RE$/ {
    print
    next
}
/^\.(nf|TS)$/ {
    verbatim = 1
}
/^\.(fi|TE)$/ {
    flush_paragraph()
    verbatim = 0
    print
    next
}
{
    flush_paragraph()
    if (verbatim || /^[.']/) {
        print
    } else {
        print_text($0)
    }
}
