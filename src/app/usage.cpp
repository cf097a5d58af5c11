// The usage screen, the program's only built-in help. Its descriptions are in Japanese.
#include "app/app.h"

namespace byterange {

namespace {

// Texts that several commands share are kept once.
constexpr std::string_view sourceFileLine = "      :[srcfile]...元になるファイル";
constexpr std::string_view outputFileLine = "      :[dstfile]...出力ファイル";

} // namespace

void printUsage(std::string_view programName) {
    writeLine({programName, " [command] [args]..."});
    writeLine({"-command-"});
    writeLine({"help :このヘルプを表示"});
    writeLine({"  引数:なし"});
    writeLine({"copy :ファイルの一部を切り抜いて別のファイルにする"});
    writeLine({"  引数:[srcfile] [range] [dstfile]"});
    writeLine({sourceFileLine});
    writeLine({"      :[range]...コピーの範囲を指定"});
    writeLine({outputFileLine});
    writeLine({"patch :ファイルの一部を別のファイルの別位置にパッチをあてる"});
    writeLine({"  引数:[srcfile] [range] [dstfile] [value]"});
    writeLine({sourceFileLine});
    writeLine({"      :[range]...パッチの範囲を指定"});
    writeLine({outputFileLine});
    writeLine({"      :[value]...パッチをあてるオフセットを指定"});
    writeLine({"fill :ファイルの一部を別の値にする"});
    writeLine({"  引数:[srcfile] [range] [value] [dstfile]"});
    writeLine({sourceFileLine});
    writeLine({"      :[range]...埋める範囲を指定"});
    writeLine({"      :[value]...埋める値を指定"});
    writeLine({outputFileLine});
    // One call writes the empty line, the heading and the first note.
    writeLine({"\n-style-\nvalue...先頭が'$'であれば16進数、数字であれば10進数。最後が'b'はbyte、"
               "'s'はshort、'i'はint32、'l'はint64"});
    writeLine({"range...[value]-[value]{,[value]-[value],...} ','で複数指定可能"});
}

} // namespace byterange
