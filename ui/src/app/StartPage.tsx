// Placeholder start page shown until the real start gate exists.
export function StartPage() {
  return (
    <main className="start">
      <section className="start__card" aria-labelledby="start-title">
        <div className="start__mark" aria-hidden="true">
          T
        </div>
        <h1 id="start-title" className="start__title">
          Tolvarin
        </h1>
        <p className="start__tagline">Votre cabinet, sur votre ordinateur.</p>
        <p className="start__status" role="status">
          L’interface est en préparation.
        </p>
      </section>
    </main>
  );
}
