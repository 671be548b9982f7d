import { useEffect, useState } from 'react';
import { Bar, BarChart, CartesianGrid, Legend, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import type { RevenueBucket } from '@/api/contract.gen';
import { formatMoney, toMoney, useFormatters } from '@/money';

// Whether the system asks for reduced motion, following its changes.
function usePrefersReducedMotion(): boolean {
  const query = '(prefers-reduced-motion: reduce)';
  const [reduced, setReduced] = useState(() => typeof window !== 'undefined' && window.matchMedia?.(query).matches === true);
  useEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const update = () => setReduced(list.matches);
    list.addEventListener('change', update);
    return () => list.removeEventListener('change', update);
  }, []);
  return reduced;
}

// One currency's buckets as bars: the period against its comparison.
export default function RevenueBarChart({
  rows,
  currency,
  currentName,
  comparisonName,
}: {
  rows: readonly RevenueBucket[];
  currency: string;
  currentName: string;
  comparisonName: string;
}) {
  const { locale } = useFormatters();
  const reduced = usePrefersReducedMotion();
  const format = (value: unknown) => formatMoney(toMoney(Number(value ?? 0), currency), locale);
  return (
    <div className="activity__chart-box" data-testid="revenue-chart">
      <ResponsiveContainer width="100%" height={288}>
        <BarChart data={[...rows]} margin={{ top: 12, right: 16, left: 0, bottom: 0 }}>
          <CartesianGrid strokeDasharray="3 3" />
          <XAxis dataKey="label" />
          <YAxis tickFormatter={(value: number) => formatMoney(toMoney(value, currency), locale)} width={88} />
          <Tooltip formatter={(value) => format(value)} labelFormatter={(label) => String(label)} isAnimationActive={false} />
          <Legend />
          <Bar
            dataKey="revenue"
            name={currentName}
            fill="hsl(var(--primary))"
            radius={[6, 6, 0, 0]}
            isAnimationActive={!reduced}
          />
          <Bar
            dataKey="comparison_revenue"
            name={comparisonName}
            fill="hsl(var(--secondary))"
            radius={[6, 6, 0, 0]}
            isAnimationActive={!reduced}
          />
        </BarChart>
      </ResponsiveContainer>
    </div>
  );
}
