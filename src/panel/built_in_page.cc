/*
 * Builds a complete HTML page, with its style sheet and script inline, from fixed text and three
 * texts of the caller. The page grows as a list of lines in document order: style rules are
 * expanded from a table, and the fixed blocks break off exactly where a caller's text belongs. A
 * last pass joins the list into one string. Adjacent blocks therefore depend on each other, as a
 * brace or element opened in one may be closed in the next.
 */
#include "panel/built_in_page.h"

#include <initializer_list>
#include <vector>

namespace morvex {

namespace {

// A style rule: its selector, then one declaration a line, indented by four spaces.
struct StyleRule {
    const char* selector;
    // Refers to an array that lives as long as the rule initialized from the braced list; a copy
    // of the rule would not keep that array alive.
    std::initializer_list<const char*> declarations;
};

// Appends in the order given, making a std::string of each text. An empty text still counts as a
// line and shows up as a blank one in the page.
void Add(std::vector<std::string>& lines, std::initializer_list<const char*> texts) {
    lines.insert(lines.end(), texts.begin(), texts.end());
}

}  // namespace

std::string BuiltInPage(std::string_view site_url, std::string_view footer_text,
                        std::string_view page_title) {
    std::vector<std::string> lines;
    Add(lines, {
                   "<!DOCTYPE html>",
                   "<html>",
                   "<head>",
                   "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=Edge\">",
               });
    // The view is copied into a std::string first, because + does not join a literal and a
    // string_view.
    lines.push_back("<title>" + std::string(page_title) + "</title>");
    lines.push_back("<style>");
    const StyleRule rules[] = {
        {"body", {"margin:5px;", "background:#E8EEF7;", "font-family:Tahoma;", "font-size:12px;"}},
        {"#main", {"width:250px;", "border:1px solid #003366;", "background:white;"}},
        {"#title",
         {"background:#003366;", "color:white;", "font-size:18px;", "font-weight:bold;",
          "text-align:center;", "padding:6px;"}},
        {"#logo", {"text-align:center;", "padding:8px;"}},
        {"#logo img", {"width:64px;", "height:64px;"}},
        {"#blink",
         {"color:red;", "font-weight:bold;", "text-align:center;", "font-size:14px;",
          "margin:4px;"}},
        {"#news",
         {"background:#FFFF99;", "color:#000080;", "border-top:1px solid gray;",
          "border-bottom:1px solid gray;", "padding:2px;"}},
        {"#content", {"padding:8px;"}},
        {".button",
         {"width:210px;", "height:30px;", "font-size:12px;", "margin-top:6px;", "cursor:pointer;"}},
        {".footer",
         {"background:#003366;", "color:white;", "text-align:center;", "padding:5px;",
          "font-size:11px;"}},
    };
    // Each rule gives its declarations plus two lines: "body" with four declarations becomes six,
    // from "body{" to the closing brace.
    for (const StyleRule& rule : rules) {
        lines.push_back(std::string(rule.selector) + '{');
        for (const char* declaration : rule.declarations) {
            lines.push_back(std::string("    ") + declaration);
        }
        lines.push_back("}");
    }
    // Ends inside openSite, whose body and closing brace follow below. In blink, the inline
    // visibility is empty at first, so the first call takes the else branch and hides the text;
    // with a call every 500 ms, a full cycle lasts one second.
    Add(lines, {
                   "</style>",
                   "<script>",
                   "function blink()",
                   "{",
                   "    var e=document.getElementById(\"blink\");",
                   "    if(e.style.visibility==\"hidden\")",
                   "        e.style.visibility=\"visible\";",
                   "    else",
                   "        e.style.visibility=\"hidden\";",
                   "}",
                   "setInterval(blink,500);",
                   "function openSite()",
                   "{",
               });
    // The address sits between the double quotes of a script string and is used only when the
    // button that calls openSite is clicked.
    lines.push_back("    window.location=\"" + std::string(site_url) + "\";");
    // The first brace closes openSite. The block ends with the footer's div still open, so that
    // the next line added becomes its content.
    Add(lines, {
                   "}",
                   "function updates()",
                   "{",
                   "    alert(\"Your software is up to date.\");",
                   "}",
                   "function about()",
                   "{",
                   // The script holds the two characters \ and n, the escape of a line break.
                   "    alert(\"MorvexGen\\nVersion 2.0\");",
                   "}",
                   "</script>",
                   "</head>",
                   "<body>",
                   "<div id=\"main\">",
                   "<div id=\"title\">",
                   "Veltrane",
                   "</div>",
                   "<div id=\"logo\">",
                   "",
                   "<img src=\"logo.png\">",
                   "</div>",
                   "<div id=\"blink\">",
                   "NEW SOFTWARE UPDATE AVAILABLE",
                   "</div>",
                   "<div id=\"news\">",
                   "<marquee scrollamount=\"3\">",
                   "Welcome to Veltrane | ",
                   "New Version Released | ",
                   "Download Latest Update | ",
                   "Thank you for using our Software.",
                   "</marquee>",
                   "</div>",
                   "<div id=\"content\">",
                   "<b>Today's Notice</b>",
                   "<hr>",
                   "Software is running normally.",
                   "<br><br>",
                   "Server Status :",
                   "<font color=\"green\"><b>ONLINE</b></font>",
                   "<br><br>",
                   "Latest Version :",
                   "<b>2.0</b>",
                   "<br><br>",
                   "<input type=\"button\" class=\"button\" value=\"Visit Website\" "
                   "onclick=\"openSite()\">",
                   "<br>",
                   "<input type=\"button\" class=\"button\" value=\"Check Updates\" "
                   "onclick=\"updates()\">",
                   "<br>",
                   "<input type=\"button\" class=\"button\" value=\"About Software\" "
                   "onclick=\"about()\">",
                   "</div>",
                   "<div class=\"footer\">",
               });
    // emplace_back can build the string from the view directly, whereas push_back would need an
    // explicit conversion. An empty footer leaves a blank line.
    lines.emplace_back(footer_text);
    // The first div closed is the footer, the second is "main", which encloses the whole visible
    // page.
    Add(lines, {
                   "</div>",
                   "</div>",
                   "</body>",
                   "</html>",
               });
    // CR LF between lines: none after the last, "</html>".
    std::string page;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The break goes before each line except the first, so lines a, b and c get two breaks.
        if (i > 0) page += "\r\n";
        page += lines[i];
    }
    return page;
}

}  // namespace morvex
