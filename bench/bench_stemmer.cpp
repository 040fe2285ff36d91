// Words per second of Stemmer::stem() (what callers call) and of the bare
// stemEng()/stemRus(), side by side with libstemmer's 'porter' and 'russian'
// on the same words in the same run.
//
//   bench_stemmer [english-word-list] [russian-hunspell-dic] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <libstemmer.h>

#include "wordkit/stemmer.h"

namespace {

QStringList readWords(const QString &path, bool hunspell)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return {};
    }
    QTextStream in(&file);
    in.setCodec("UTF-8");
    if (hunspell)
        in.readLine(); // the word count
    QStringList words;
    while (!in.atEnd()) {
        QString line = in.readLine();
        if (hunspell)
            line = line.section(QLatin1Char('/'), 0, 0);
        line = line.trimmed();
        if (!line.isEmpty())
            words << line;
    }
    return words;
}

using Round = std::function<std::size_t()>;

// Best words per second of each contender over the rounds. The contenders take
// turns round by round, so a change in the machine's load meets all of them.
std::vector<double> wordsPerSecond(int wordCount, int rounds, const std::vector<Round> &contenders)
{
    // best keeps each contender's fastest round, not its average.
    std::vector<double> best(contenders.size(), 0.0);
    // The sizes summed into sink, and the print that runs when it equals 1, keep the results in
    // use so the timed loops cannot be optimised away.
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t c = 0; c < contenders.size(); ++c) {
            const auto start = std::chrono::steady_clock::now();
            sink += contenders[c]();
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            // Speed is words divided by seconds: 100,000 words in 0.05 s gives 2,000,000 words/s.
            best[c] = std::max(best[c], wordCount / elapsed.count());
        }
    }
    if (sink == 1)
        std::puts("");
    return best;
}

struct Result
{
    double stem;
    double bare;
    double snowball;
    int agreeing;
};

Result run(const QStringList &words, const char *algorithm, bool russian, int rounds)
{
    // The bare stemmers and libstemmer both get lowercased words. The UTF-8 copy is made from the
    // same lowered text, so libstemmer sees exactly what the bare stemmer sees.
    QStringList lower;
    std::vector<QByteArray> utf8;
    for (const QString &w : words) {
        lower << w.toLower();
        utf8.push_back(lower.last().toUtf8());
    }
    sb_stemmer *snowball = sb_stemmer_new(algorithm, "UTF_8");
    if (!snowball) {
        std::fprintf(stderr, "libstemmer has no '%s'\n", algorithm);
        return {};
    }

    Result result {};
    Stemmer stemmer;
    // Stemmer::stem() gets the words in their original case, as callers would pass them.
    const Round viaStem = [&] {
        std::size_t n = 0;
        for (const QString &w : words)
            n += std::size_t(stemmer.stem(w).size());
        return n;
    };
    const Round bare = [&] {
        std::size_t n = 0;
        for (const QString &w : qAsConst(lower)) {
            // The bare path writes the input into stemmer.word and reads the stem back from that
            // same field.
            stemmer.word = w;
            if (russian)
                stemmer.stemRus();
            else
                stemmer.stemEng();
            n += std::size_t(stemmer.word.size());
        }
        return n;
    };
    const Round viaSnowball = [&] {
        std::size_t n = 0;
        for (const QByteArray &w : utf8) {
            // The returned pointer is ignored while timing; only the length of the stem is added.
            sb_stemmer_stem(snowball, reinterpret_cast<const sb_symbol *>(w.constData()), w.size());
            n += std::size_t(sb_stemmer_length(snowball));
        }
        return n;
    };
    const std::vector<double> speeds = wordsPerSecond(words.size(), rounds, { viaStem, bare, viaSnowball });
    result.stem = speeds[0];
    result.bare = speeds[1];
    result.snowball = speeds[2];

    // The agreement pass runs after timing and is not counted in any speed.
    for (int i = 0; i < lower.size(); ++i) {
        stemmer.word = lower.at(i);
        if (russian)
            stemmer.stemRus();
        else
            stemmer.stemEng();
        const sb_symbol *s = sb_stemmer_stem(snowball,
            reinterpret_cast<const sb_symbol *>(utf8[std::size_t(i)].constData()),
            utf8[std::size_t(i)].size());
        // libstemmer's output is decoded from UTF-8 using its reported length and compared with
        // the bare stem.
        if (stemmer.word == QString::fromUtf8(reinterpret_cast<const char *>(s), sb_stemmer_length(snowball)))
            ++result.agreeing;
    }
    sb_stemmer_delete(snowball);
    return result;
}

void print(const char *name, int count, const char *algorithm, const Result &r)
{
    std::printf("%s: %d words\n", name, count);
    std::printf("  Stemmer::stem()           %12.0f words/s  (%.2fx libstemmer)\n", r.stem, r.stem / r.snowball);
    // The first letter of the name picks the label: "English" gives Eng, anything else gives Rus.
    std::printf("  Stemmer::stem%s()        %12.0f words/s  (%.2fx libstemmer)\n",
        name[0] == 'E' ? "Eng" : "Rus",
        r.bare,
        r.bare / r.snowball);
    // The name is padded to 12 characters, so "porter" is followed by 6 spaces and the speed
    // columns line up.
    std::printf("  libstemmer '%s'%*s %12.0f words/s\n", algorithm, int(12 - qstrlen(algorithm)), "", r.snowball);
    // qMax(1, count) keeps an empty list from dividing by zero.
    std::printf("  same stem as libstemmer: %.1f %% of the words\n", 100.0 * r.agreeing / qMax(1, count));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // A missing or empty argument falls back to the default.
    const auto arg = [&args](int i, const QString &fallback) {
        return args.value(i).isEmpty() ? fallback : args.at(i);
    };
    const QString english = arg(1, QStringLiteral("/usr/share/dict/american-english"));
    const QString russian = arg(2, QStringLiteral("/usr/share/hunspell/ru_RU.dic"));
    // A rounds argument that is not a number gives 0 from toInt() and is raised to 1.
    const int rounds = qMax(1, arg(3, QStringLiteral("5")).toInt());

#ifndef NDEBUG
    std::puts("note: built without optimisation; measure in a Release build");
#endif
    const QStringList en = readWords(english, false);
    const QStringList ru = readWords(russian, true);
    if (en.isEmpty() || ru.isEmpty())
        return 1;
    print("English", en.size(), "porter", run(en, "porter", false, rounds));
    print("Russian", ru.size(), "russian", run(ru, "russian", true, rounds));
    return 0;
}
