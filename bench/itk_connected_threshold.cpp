// ITK's ConnectedThreshold on a raw uint16 volume, for the comparison of
// bench/ct_volume_vs_flood.py (which writes the volume and runs this), not
// part of the library.
//
// Usage: itk_connected_threshold VOLUME.raw SIDE REPS LOWER UPPER Z Y X [Z Y X ...]
// Runs the face-connected filter REPS times from all seeds with the band
// [LOWER, UPPER] on one thread, prints "run WALL_S CPU_S" per run (the
// filter's Update() alone), and writes the last output, one byte per voxel,
// to VOLUME.raw.out.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <itkConnectedThresholdImageFilter.h>
#include <itkImportImageFilter.h>
#include <itkMultiThreaderBase.h>

namespace {

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 9 || (argc - 6) % 3 != 0) {
        std::fprintf(stderr, "usage: %s VOLUME.raw SIDE REPS LOWER UPPER Z Y X [Z Y X ...]\n",
                     argv[0]);
        return 2;
    }
    const char *path = argv[1];
    const auto side = static_cast<size_t>(std::atoll(argv[2]));
    const int reps = std::atoi(argv[3]);
    const auto lower = static_cast<uint16_t>(std::atoi(argv[4]));
    const auto upper = static_cast<uint16_t>(std::atoi(argv[5]));
    std::vector<uint16_t> voxels(side * side * side);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(voxels.data()),
            static_cast<std::streamsize>(voxels.size() * sizeof(uint16_t)));
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);

    using Image = itk::Image<uint16_t, 3>;
    using Mask = itk::Image<uint8_t, 3>;
    auto import = itk::ImportImageFilter<uint16_t, 3>::New();
    itk::ImportImageFilter<uint16_t, 3>::SizeType size;
    size.Fill(side);
    itk::ImportImageFilter<uint16_t, 3>::IndexType start;
    start.Fill(0);
    import->SetRegion(itk::ImportImageFilter<uint16_t, 3>::RegionType(start, size));
    import->SetImportPointer(voxels.data(), voxels.size(), false);

    auto filter = itk::ConnectedThresholdImageFilter<Image, Mask>::New();
    filter->SetInput(import->GetOutput());
    filter->SetLower(lower);
    filter->SetUpper(upper);
    filter->SetReplaceValue(1);
    filter->SetConnectivity(itk::ConnectedThresholdImageFilter<Image, Mask>::FaceConnectivity);
    for (int k = 6; k + 2 < argc; k += 3) {
        Image::IndexType seed;  // x, y, z
        seed[0] = std::atol(argv[k + 2]);
        seed[1] = std::atol(argv[k + 1]);
        seed[2] = std::atol(argv[k]);
        filter->AddSeed(seed);
    }
    import->Update();
    for (int r = 0; r < reps; ++r) {
        filter->Modified();
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        filter->Update();
        const double cpu_s = cpu_seconds() - cpu;
        const double wall_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        std::printf("run %.6f %.6f\n", wall_s, cpu_s);
    }
    const Mask *out = filter->GetOutput();
    std::ofstream dump(std::string(path) + ".out", std::ios::binary);
    dump.write(reinterpret_cast<const char *>(out->GetBufferPointer()),
               static_cast<std::streamsize>(voxels.size()));
    return 0;
}
