// A user renders with zqk-session while a DAW on the same machine plays ZQK plug-ins on bus 0:
// the render comes out as it does alone, and so does the DAW, also where the render cannot have
// a bridge of its own.
#include "AudioFiles.h"
#include "E2eSupport.h"
#include "PeerProcess.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zqk::e2e
{
namespace
{
    struct TempFolder
    {
        TempFolder() { folder.createDirectory(); }
        ~TempFolder() { folder.deleteRecursively(); }
        juce::File folder = juce::File::createTempFile ("zqk-beside-daw");
    };

    struct Result
    {
        int exitCode = -1;
        juce::String output;
    };

    // The demo rendered with the default options and `options`, behind `prefix` (a program that runs the rest).
    Result renderDemo (const juce::StringArray& prefix, const juce::StringArray& options, const juce::File& out)
    {
        loader(); // the render inherits the test's temporary HOME
        juce::StringArray args (prefix);
        args.addArray (juce::StringArray{ZQK_SESSION_EXE, "-q", "-o", out.getFullPathName()});
        args.addArray (options);
        juce::ChildProcess process;
        Result r;
        if (!process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return r;
        r.output = process.readAllProcessOutput();
        if (process.waitForProcessToFinish (300000))
            r.exitCode = (int)process.getExitCode();
        return r;
    }

    // What the stand-in DAW said last: "stopped N" or "ran out N".
    struct DawEnd
    {
        bool stopped = false;
        int blocks = 0;
    };

    DawEnd dawEnd (const std::string& line)
    {
        DawEnd end;
        const juce::String text (line);
        end.stopped = text.startsWith ("stopped ");
        end.blocks = text.fromLastOccurrenceOf (" ", false, false).getIntValue();
        return end;
    }

    // The DAW playing the same number of blocks with nothing beside it, as fast as it can.
    DawEnd playDawAlone (int blocks, const juce::File& out)
    {
        test::PeerProcess daw (STAND_IN_DAW_PATH,
                               {"--out", out.getFullPathName().toStdString(), "--blocks", std::to_string (blocks)});
        EXPECT_TRUE (daw.started());
        return dawEnd (daw.readLine());
    }

    juce::AudioBuffer<float> readWav (const juce::File& file)
    {
        session::LoadedAudio audio;
        juce::String error;
        EXPECT_TRUE (session::readWav (file, audio, error)) << error;
        return audio.buffer;
    }

    float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumSamples() != b.getNumSamples() || a.getNumChannels() != b.getNumChannels())
            return INFINITY;
        float largest = 0.0f;
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
                largest = std::max (largest, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
        return largest;
    }

    // Every file of `expected` has a twin of the same bytes in `actual`; prints how far apart the WAVs are.
    void expectSameFiles (const juce::File& expected, const juce::File& actual, const char* whose)
    {
        const auto files = expected.findChildFiles (juce::File::findFiles, false);
        EXPECT_FALSE (files.isEmpty()) << expected.getFullPathName();
        for (auto& file : files)
        {
            const auto twin = actual.getChildFile (file.getFileName());
            juce::MemoryBlock a, b;
            EXPECT_TRUE (file.loadFileAsData (a));
            EXPECT_TRUE (twin.loadFileAsData (b)) << whose << " " << file.getFileName();
            if (file.hasFileExtension ("wav"))
                std::printf ("  %s %-12s largest difference from alone %.3g\n", whose, file.getFileName().toRawUTF8(),
                             largestDifference (readWav (file), readWav (twin)));
            EXPECT_TRUE (a == b) << whose << " " << file.getFileName() << " differs from " << whose << " alone";
        }
    }
} // namespace

// Each row renders the demo beside a DAW that plays a Sum and two Duvas on bus 0 in real time on
// the bridge this test's processes see, as a DAW of the same user sees the machine's. The render
// is started with the default options once the DAW plays, and the DAW stops only after it.
TEST (RenderBesideDaw, NeitherTheRenderNorTheDawHearsTheOther)
{
    TempFolder temp;
    const auto alone = temp.folder.getChildFile ("render-alone");
    const auto aloneResult = renderDemo ({}, {}, alone);
    ASSERT_EQ (aloneResult.exitCode, 0) << aloneResult.output;

    struct Row
    {
        const char* what;
        juce::StringArray prefix, options;
        bool privateBridge;
    };
    const Row rows[] = {
        {"a bridge of its own", {}, {}, true},
        // A user namespace of the test's own in which no namespace can be created: the render
        // keeps the test's user id and sees the DAW's bridge.
        {"no namespace to be had", {WITHOUT_NAMESPACES_PATH}, {}, false},
        // A bus asked for names a group of the render's, not the DAW's bus of that number.
        {"no namespace, bus 0 asked for",
         {WITHOUT_NAMESPACES_PATH},
         {"--sum-param", "bus=0", "--duva-param", "bus=0"},
         false},
    };

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        std::printf ("%s:\n", row.what);
        const auto folder = temp.folder.getChildFile (
            juce::String (row.what).retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789"));
        const auto stop = folder.getChildFile ("stop");
        const auto dawOut = folder.getChildFile ("daw-beside");
        const auto renderOut = folder.getChildFile ("render-beside");
        ASSERT_TRUE (folder.createDirectory());

        test::PeerProcess daw (STAND_IN_DAW_PATH, {"--out", dawOut.getFullPathName().toStdString(), "--realtime",
                                                   "--stop", stop.getFullPathName().toStdString()});
        ASSERT_TRUE (daw.started());
        ASSERT_EQ (daw.readLine(), "playing");

        const auto beside = renderDemo (row.prefix, row.options, renderOut);
        ASSERT_TRUE (stop.create());
        const auto played = dawEnd (daw.readLine());
        ASSERT_EQ (beside.exitCode, 0) << beside.output;
        ASSERT_TRUE (played.stopped) << "the DAW's material ran out before the render ended";

        // The render says where it plays only when that is not a bridge of its own: one line.
        const auto said = beside.output.trim();
        if (row.privateBridge)
            EXPECT_TRUE (said.isEmpty()) << said;
        else
        {
            EXPECT_TRUE (said.startsWith ("zqk-session: no private bridge here (")) << said;
            EXPECT_TRUE (said.contains ("which no live Sum or Duva uses")) << said;
            EXPECT_EQ (said.indexOfChar ('\n'), -1) << said;
        }

        expectSameFiles (alone, renderOut, "render");

        const auto dawAlone = folder.getChildFile ("daw-alone");
        const auto aloneEnd = playDawAlone (played.blocks, dawAlone);
        ASSERT_TRUE (aloneEnd.stopped);
        ASSERT_EQ (aloneEnd.blocks, played.blocks);
        std::printf ("  the DAW played %d blocks beside the render\n", played.blocks);
        expectSameFiles (dawAlone, dawOut, "DAW");
    }
}
} // namespace zqk::e2e
