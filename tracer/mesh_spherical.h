// Degrees on a sphere on the lanes: the rates of latitude and longitude
// of velocities in metres, with the cosine of flowtrace_model.h ("Field
// models"). Part of the node passes (node_passes.h), included after
// curvilinear_locate.h; a flat field never comes here.

// cos(phi) of latitudes phi in degrees, |phi| <= 90, as sin((90 - |phi|)
// in radians) by its Taylor polynomial through x^21 in Horner's order.
inline double cos_latitude(double phi)
{
    const double x = (90 - __builtin_fabs(phi)) * 0.017453292519943295;
    const double z = x * x;
    // (-1)^((k-1)/2) / k! for k = 21, 19, ..., 3, each 1 over the double nearest k!.
    constexpr double terms[] = {
        1.0 / 51090942171709440000.0, -1.0 / 121645100408832000.0, 1.0 / 355687428096000.0,
        -1.0 / 1307674368000.0,       1.0 / 6227020800.0,           -1.0 / 39916800.0,
        1.0 / 362880.0,               -1.0 / 5040.0,                1.0 / 120.0,
        -1.0 / 6.0};
    double s = terms[0];
    for (int k = 1; k < 10; ++k) s = s * z + terms[k];
    s = s * z + 1;
    return x * s;
}

// The latitude of node i of the y axis.
inline double node_latitude(const FieldAxis &a, uint64_t i)
{
    return a.coords != nullptr ? a.coords[i] : a.origin + static_cast<double>(i) * a.spacing;
}

// Lane i's just loaded node values of component c (u: N-1, v: N-2) in
// snapshot slot s, in metres per time unit, become the rates of longitude
// and latitude in degrees: u * K / cos(latitude of the node), v * K. The
// latitudes are those of the cell's rows, or of its curvilinear nodes.
template <int N>
void node_rates(Lanes &l, const NodeField &f, int c, int s, int i)
{
    constexpr int corners = N == 2 ? 4 : 8;
    const double K = f.degrees_per_metre;
    double (&a)[8][L] = l.values[c][s];
    if (c == N - 2) {
        for (int j = 0; j < corners; ++j) a[j][i] = a[j][i] * K;
        return;
    }
    double cosines[4];  // per corner of the (y, x) cell: bit 1 one row further
    if (f.curvilinear) {
        const int64_t row = static_cast<int64_t>(l.cell[N - 2][i]);
        const int64_t col = static_cast<int64_t>(l.cell[N - 1][i]);
        for (int k = 0; k < 4; ++k)
            cosines[k] = cos_latitude(grid_y(f.curvi, row + (k >> 1), node_column(f.curvi, col + (k & 1))));
    } else {
        const FieldAxis &y = f.axes[N - 2];
        const uint64_t row = static_cast<uint64_t>(l.row[i]);
        cosines[0] = cosines[1] = cos_latitude(node_latitude(y, row));
        cosines[2] = cosines[3] = cos_latitude(node_latitude(y, row + 1));
    }
    for (int j = 0; j < corners; ++j) a[j][i] = (a[j][i] * K) / cosines[j & 3];
}
